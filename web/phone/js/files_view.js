// "Send a file": the file input, a progress bar and the outcome (the path
// where the computer saved the file, or why it did not).

export class FilesView {
  // elements: { input, progress, cancel, result }
  constructor(elements, sender) {
    this.el = elements;
    this.sender = sender;
    elements.input.addEventListener('change', () => {
      const file = elements.input.files?.[0];
      if (file) this.send(file);
    });
    elements.cancel.addEventListener('click', () => sender.abort());
  }

  async send(file) {
    const { input, progress, cancel, result } = this.el;
    input.disabled = true;
    cancel.hidden = false;
    progress.max = Math.max(file.size, 1);
    progress.value = 0;
    result.className = '';
    result.textContent = `Sending ${file.name}...`;
    try {
      const path = await this.sender.send(file, (done, total) => {
        progress.max = Math.max(total, 1);
        progress.value = Math.max(0, Math.min(done, total));
      });
      progress.value = progress.max;
      result.className = 'saved';
      result.textContent = `Saved on the computer as ${path}`;
    } catch (err) {
      result.className = 'error';
      result.textContent = `${file.name} was not sent: ${err.message}`;
    } finally {
      input.disabled = false;
      input.value = '';
      cancel.hidden = true;
    }
  }
}

// A line editor under the terminal for phone keyboards: the typed line goes
// to the shell with Enter, and "Complete" asks the computer to complete the
// last word as a file or folder name (it answers with the whole new line).

export class CommandBar {
  constructor(form, input, completeButton, terminalChannel) {
    this.input = input;
    this.channel = terminalChannel;
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      if (this.channel.send({ type: 'input', payload: `${input.value}\r` })) input.value = '';
    });
    completeButton.addEventListener('click', () => {
      this.channel.send({ type: 'complete', payload: input.value });
      input.focus();
    });
    terminalChannel.addEventListener('control', (e) => {
      if (e.detail.type === 'complete' && typeof e.detail.value === 'string') input.value = e.detail.value;
    });
  }
}

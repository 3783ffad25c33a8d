// Waiting for a data channel's send queue to drain, for senders that must not
// pile up data inside the browser.

// Resolves when the channel's buffered amount falls to its
// bufferedAmountLowThreshold, or when the channel closes.
export function drained(channel) {
  return new Promise((resolve) => {
    const done = () => {
      channel.removeEventListener('bufferedamountlow', done);
      channel.removeEventListener('close', done);
      resolve();
    };
    channel.addEventListener('bufferedamountlow', done);
    channel.addEventListener('close', done);
  });
}

// A reporter beside the TAP one: when a test file runs past --test-timeout,
// names the tests that were running in it, which the TAP report of the
// file does not.
export default async function* timeoutReporter(source) {
  const running = new Map();
  for await (const { type, data } of source) {
    if (!data?.file || data.name === data.file) {
      if (type === 'test:fail' && data?.details?.error?.failureType === 'testTimeoutFailure') {
        const names = running.get(data.file) ?? [];
        yield `${data.file} timed out while running: ${names.join(' > ') || 'no test'}\n`;
      }
      continue;
    }
    const names = running.get(data.file) ?? [];
    if (type === 'test:dequeue') {
      names.length = data.nesting;
      names.push(data.name);
      running.set(data.file, names);
    } else if (type === 'test:complete') {
      names.length = Math.min(names.length, data.nesting);
    }
  }
}

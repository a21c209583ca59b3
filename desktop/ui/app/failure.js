// The page's one way to make an error value: a message and, when given, further fields (a code,
// the runtime's error data). No DOM.

export function failure(message, fields) {
  const err = new Error(message);
  if (fields) {
    for (const [key, value] of Object.entries(fields)) {
      if (key !== 'message') err[key] = value;
    }
  }
  return err;
}

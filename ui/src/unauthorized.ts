// A command error that means the backend refused the sign-in token. Only a
// text can match; the tests are exact and case-sensitive.
const MARKERS = ['UNAUTHORIZED', 'unauthorized', 'authorization header required'];

export function isUnauthorizedError(error: unknown): boolean {
  return typeof error === 'string' && MARKERS.some((marker) => error.includes(marker));
}

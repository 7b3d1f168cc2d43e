// The user-centre and purchase addresses: the service's web address with
// the sign-in token in the query. The token goes out URL-encoded, and only
// onto an https: web address, so it never leaves in clear or to a scheme
// the system would hand to some other program.

export const USER_CENTRE_SUFFIX = '?token=';
export const PURCHASE_SUFFIX = '/packages?token=';

// The address to open, or null when the web address is not https:.
export function tokenLink(webAddress: string, suffix: string, token: string): string | null {
  const link = `${webAddress}${suffix}${encodeURIComponent(token)}`;
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return null;
  }
  return url.protocol === 'https:' && url.hostname !== '' ? link : null;
}

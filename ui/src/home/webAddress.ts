// The service's web user-centre address, from the remote settings or, when
// they cannot be had, from the last one kept in local storage.
import type { AppConfigReply } from '../commandTypes';

export const WEBVIEW_URL_KEY = 'app.webview.url';

// The configured address, or '' when the reply has none (or an empty one).
// Throws when the reply has no list of settings to search.
export function webAddressFromConfig(reply: AppConfigReply): string {
  const entry = reply.configs.find((c) => c.config_key === WEBVIEW_URL_KEY);
  return entry && typeof entry.config_value === 'string' ? entry.config_value : '';
}

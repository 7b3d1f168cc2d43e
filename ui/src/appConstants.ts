// Fixed product texts of the interface. VERSION is what the version check
// reports; it matches `app_version` of get_app_info.
export const AppConstants = {
  NAME: 'Zarvik加速器',
  VERSION: '0.0.1',
  DESCRIPTION: '安全连接，智能加速',
} as const;

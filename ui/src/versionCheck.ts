// The version check both pages run each time they are shown, and the state
// of their update dialog.
import { useCallback, useEffect, useState } from 'react';
import { AppConstants } from './appConstants';
import { jsonrpcClient } from './jsonrpcClient';
import { currentPlatform } from './platform';
import type { VersionVerdict } from './commandTypes';

export interface UpdateOffer {
  forceUpdate: boolean;
  updateMessage: string;
  downloadUrl: string;
  releaseNotes: string;
  latestVersion: string;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

export function offerFromVerdict(verdict: VersionVerdict): UpdateOffer | null {
  if (verdict?.needs_update !== true && verdict?.force_update !== true) return null;
  return {
    forceUpdate: verdict.force_update === true,
    updateMessage: text(verdict.update_message),
    downloadUrl: text(verdict.download_url),
    releaseNotes: text(verdict.release_notes),
    latestVersion: text(verdict.latest_version),
  };
}

export async function checkForUpdate(): Promise<UpdateOffer | null> {
  try {
    const verdict = await jsonrpcClient.checkVersion({
      platform: currentPlatform(),
      current_version: AppConstants.VERSION,
    });
    return offerFromVerdict(verdict);
  } catch (error) {
    console.error('检查版本更新失败:', error);
    return null;
  }
}

export async function openDownload(url: string): Promise<void> {
  if (!url) return;
  try {
    await jsonrpcClient.invoke('open_url', { url });
    console.log('成功打开下载链接:', url);
  } catch (error) {
    console.error('打开下载链接失败:', error);
  }
}

// Runs the check once when the page is shown. `hide` is for an optional
// update only; a forced one stays.
export function useUpdateOffer() {
  const [offer, setOffer] = useState<UpdateOffer | null>(null);
  const [visible, setVisible] = useState(false);

  useEffect(() => {
    let shown = true;
    void checkForUpdate().then((found) => {
      if (shown && found) {
        setOffer(found);
        setVisible(true);
      }
    });
    return () => {
      shown = false;
    };
  }, []);

  const hide = useCallback(() => setVisible(false), []);
  return { offer: visible ? offer : null, hide };
}

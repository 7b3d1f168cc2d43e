// The update prompt over a dimmed page: optional (can be postponed) or
// forced (no way back but the download). Every text from the backend is
// shown as text.
import { Download, TriangleAlert, X } from 'lucide-react';
import './UpdateDialog.css';
import { openDownload, type UpdateOffer } from '../versionCheck';

export interface UpdateDialogProps extends UpdateOffer {
  onClose?: () => void;
  onDownload: () => void;
}

export function UpdateDialog(props: UpdateDialogProps) {
  const { forceUpdate, updateMessage, releaseNotes, latestVersion, onClose, onDownload } = props;
  const title = forceUpdate ? '强制更新' : '发现新版本';
  return (
    <div className="overlay" data-testid="update-overlay">
      <div className="dialog" role="dialog" aria-modal="true" aria-label={title} data-testid="update-dialog">
        <div className={`dialog-header ${forceUpdate ? 'forced' : 'optional'}`}>
          <TriangleAlert size={20} aria-hidden="true" />
          <h2>{title}</h2>
          {onClose && (
            <button type="button" className="icon-button dialog-close" aria-label="关闭" onClick={onClose}>
              <X size={18} />
            </button>
          )}
        </div>
        <div className="dialog-body">
          <div className="version-box">
            <span>最新版本</span>
            <strong>{latestVersion}</strong>
          </div>
          <h3>更新说明</h3>
          <p className="update-message">{updateMessage}</p>
          {releaseNotes !== '' && (
            <>
              <h3>版本详情</h3>
              <pre className="release-notes">{releaseNotes}</pre>
            </>
          )}
          {forceUpdate && <p className="force-note">当前版本过低，必须更新才能继续使用</p>}
        </div>
        <div className="dialog-footer">
          {onClose && (
            <button type="button" className="button secondary" onClick={onClose}>
              稍后更新
            </button>
          )}
          <button type="button" className={`button ${forceUpdate ? 'danger' : 'primary'}`} onClick={onDownload}>
            <Download size={16} aria-hidden="true" />
            立即下载
          </button>
        </div>
      </div>
    </div>
  );
}

// The dialog as both pages show it, from their offer state.
export function UpdatePrompt({ offer, onHide }: { offer: UpdateOffer | null; onHide: () => void }) {
  if (!offer) return null;
  return (
    <UpdateDialog
      {...offer}
      onClose={offer.forceUpdate ? undefined : onHide}
      onDownload={() => void openDownload(offer.downloadUrl)}
    />
  );
}

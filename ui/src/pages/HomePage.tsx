// Placeholder of the signed-in page until the account, purchase and
// connection cards arrive: the header with its two buttons, the signed-in
// address, and the version check every page runs when shown.
import { useEffect, useState } from 'react';
import { LogOut, ShieldCheck, UserRound } from 'lucide-react';
import { AppConstants } from '../appConstants';
import type { UserInfo } from '../commandTypes';
import { UpdatePrompt } from '../components/UpdateDialog';
import { jsonrpcClient } from '../jsonrpcClient';
import { useUpdateOffer } from '../versionCheck';

interface Props {
  onLogout: () => void;
  onNavigateToProfile: () => void;
}

export function HomePage({ onLogout, onNavigateToProfile }: Props) {
  const [user, setUser] = useState<UserInfo | null>(null);

  useEffect(() => {
    jsonrpcClient.getUserInfo().then(setUser, (e) => console.error('获取用户信息失败:', e));
  }, []);
  const { offer, hide } = useUpdateOffer();

  return (
    <div className="page home-page" data-testid="home-page">
      <header className="app-bar">
        <div className="app-bar-title">
          <ShieldCheck size={22} aria-hidden="true" />
          <h1>{AppConstants.NAME}</h1>
        </div>
        <div className="app-bar-actions">
          <button type="button" className="icon-button" title="个人中心" aria-label="个人中心" onClick={onNavigateToProfile}>
            <UserRound size={20} />
          </button>
          <button type="button" className="icon-button" title="退出登录" aria-label="退出登录" onClick={onLogout}>
            <LogOut size={20} />
          </button>
        </div>
      </header>
      <div className="card">
        <p className="muted" data-testid="home-email">
          {user?.email ?? '加载中...'}
        </p>
      </div>
      <UpdatePrompt offer={offer} onHide={hide} />
    </div>
  );
}

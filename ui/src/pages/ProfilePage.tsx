// The interface's own user centre: account, application and support
// contacts, and the way back home.
import { useEffect, useRef, useState } from 'react';
import { ArrowLeft, Check, Copy, ExternalLink, Headphones, Info, KeyRound, LogOut, Mail, Settings, UserRound } from 'lucide-react';
import type { AppInfo, UserInfo } from '../commandTypes';
import { InfoRow } from '../components/InfoRow';
import { formatTraffic } from '../home/traffic';
import { jsonrpcClient } from '../jsonrpcClient';
import './ProfilePage.css';

export const COPIED_MS = 2000;

export function ProfilePage({ onBack }: { onBack: () => void }) {
  const [user, setUser] = useState<UserInfo | null>(null);
  const [app, setApp] = useState<AppInfo | null>(null);
  const [copied, setCopied] = useState(false);
  const shown = useRef(true);

  useEffect(() => {
    shown.current = true;
    jsonrpcClient.getUserInfo().then(
      (u) => shown.current && setUser(u),
      (e) => console.error('获取用户信息失败:', e),
    );
    jsonrpcClient.getAppInfo().then(
      (a) => shown.current && setApp(a),
      (e) => console.error('获取应用信息失败:', e),
    );
    return () => {
      shown.current = false;
    };
  }, []);

  const copyEmail = async () => {
    try {
      await navigator.clipboard.writeText(user?.email ?? '');
      setCopied(true);
      setTimeout(() => shown.current && setCopied(false), COPIED_MS);
    } catch (e) {
      console.error('复制失败:', e);
    }
  };

  const email = app?.customer_service_email ?? '';
  const helpUrl = app?.customer_service_url ?? '';

  return (
    <div className="page profile-page" data-testid="profile-page">
      <header className="app-bar">
        <div className="app-bar-title">
          <button type="button" className="icon-button" title="返回" aria-label="返回" data-testid="back" onClick={onBack}>
            <ArrowLeft size={20} />
          </button>
          <h1>个人中心</h1>
        </div>
      </header>

      <div className="home-stack">
        <section className="card home-card" data-testid="profile-account">
          <div className="profile-head">
            <span className="avatar">
              <UserRound size={24} aria-hidden="true" />
            </span>
            <div className="profile-head-text">
              <h2>用户账户</h2>
              <p className="muted small ellipsis">{user ? user.email : '加载中...'}</p>
            </div>
          </div>
          <InfoRow
            label={
              <>
                <Mail size={14} aria-hidden="true" />
                邮箱地址
              </>
            }
            valueClass="with-action"
          >
            <span className="mono ellipsis" data-testid="profile-email">
              {user ? user.email : '加载中...'}
            </span>
            <button
              type="button"
              className="icon-button small"
              title="复制邮箱"
              aria-label="复制邮箱"
              data-testid="copy-email"
              data-copied={copied}
              onClick={() => void copyEmail()}
            >
              {copied ? <Check size={14} className="ok" /> : <Copy size={14} />}
            </button>
          </InfoRow>
          <InfoRow label="剩余流量" testId="profile-remaining">
            {user ? formatTraffic(user.remaining_traffic) : '加载中...'}
          </InfoRow>
          <InfoRow label="账户状态" valueClass="ok">
            正常
          </InfoRow>
          <InfoRow label="安全等级" valueClass="purple">
            高级
          </InfoRow>
        </section>

        <section className="card home-card" data-testid="profile-app">
          <h2 className="section-title">
            <Info size={16} aria-hidden="true" />
            应用信息
          </h2>
          <InfoRow label="应用名称" testId="profile-app-name">
            {app?.app_name || 'Velmora'}
          </InfoRow>
          <InfoRow label="版本号" testId="profile-app-version">
            {app?.app_version || '1.0.0'}
          </InfoRow>
        </section>

        <section className="card home-card" data-testid="profile-support">
          <h2 className="section-title">
            <Headphones size={16} aria-hidden="true" />
            客服支持
          </h2>
          {email !== '' && (
            <a className="link-row" href={`mailto:${email}`}>
              <span>联系客服</span>
              <ExternalLink size={14} aria-hidden="true" />
            </a>
          )}
          {helpUrl !== '' && (
            <a className="link-row" href={helpUrl} target="_blank" rel="noopener noreferrer">
              <span>帮助中心</span>
              <ExternalLink size={14} aria-hidden="true" />
            </a>
          )}
        </section>

        <section className="card home-card" data-testid="profile-actions">
          <h2 className="section-title">账户操作</h2>
          {/* No action is defined for these rows; logging out is done from the home page. */}
          <button type="button" className="action-row">
            <KeyRound size={14} aria-hidden="true" />
            修改密码
          </button>
          <button type="button" className="action-row">
            <Settings size={14} aria-hidden="true" />
            账户设置
          </button>
          <button type="button" className="action-row danger">
            <LogOut size={14} aria-hidden="true" />
            退出登录
          </button>
        </section>
      </div>
    </div>
  );
}

// The account at a glance: activation, e-mail, usage bar and expiry.
import { CalendarClock, Mail, UserRound } from 'lucide-react';
import type { UserInfo } from '../commandTypes';
import { expiryText } from '../home/expiry';
import { InfoRow } from './InfoRow';
import { barWidth, percentText, usageColour, usagePercent } from '../home/traffic';

interface Props {
  userInfo: UserInfo | null;
  formatTraffic: (bytes: number) => string;
}

export function AccountCard({ userInfo: u, formatTraffic }: Props) {
  const percent = u ? usagePercent(u.used_traffic, u.total_traffic) : 0;
  const badge = !u ? 'loading' : u.is_active ? 'active' : 'inactive';
  return (
    <section className="card home-card account-card" data-testid="account-card">
      <div className="card-head">
        <div className="card-head-icon">
          <UserRound size={18} aria-hidden="true" />
        </div>
        <div className="card-head-text">
          <h2>账户信息</h2>
          <p className="muted small">快速查看您的账号状态与流量</p>
        </div>
        <span className={`status-badge ${badge}`} data-testid="account-status">
          <span className={`dot ${u?.is_active === true ? 'green' : 'red'}`} />
          {!u ? '加载中' : u.is_active ? '已激活' : '未激活'}
        </span>
      </div>

      <InfoRow
        label={
          <>
            <Mail size={14} aria-hidden="true" />
            邮箱
          </>
        }
        valueClass="ellipsis"
        testId="account-email"
      >
        {u ? u.email : '加载中...'}
      </InfoRow>

      <InfoRow label="流量使用" testId="account-usage">
        {u ? `${formatTraffic(u.used_traffic)} / ${formatTraffic(u.total_traffic)}` : '加载中...'}
      </InfoRow>
      <div className="usage-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={barWidth(percent)}>
        <div
          className={`usage-fill ${usageColour(percent)}`}
          data-testid="usage-fill"
          style={{ width: `${barWidth(percent)}%` }}
        />
      </div>
      <div className="usage-under">
        <span data-testid="account-remaining">
          剩余: {u ? formatTraffic(u.total_traffic - u.used_traffic) : '0 GB'}
        </span>
        <span data-testid="account-percent">{percentText(percent)}</span>
      </div>

      {u && typeof u.expire_at === 'string' && u.expire_at !== '' && (
        <InfoRow
          label={
            <>
              <CalendarClock size={14} aria-hidden="true" />
              到期时间
            </>
          }
          rowClass="expiry-row"
          testId="account-expiry"
        >
          {expiryText(u.expire_at, Date.now())}
        </InfoRow>
      )}
    </section>
  );
}

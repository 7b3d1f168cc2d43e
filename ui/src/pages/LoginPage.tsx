// The page shown while nobody is signed in: one card with the sign-in and
// registration tabs. Both need an image code; registration also needs a
// code mailed to the address. State and operations live in useLoginForm.
import { ArrowRight, ShieldCheck } from 'lucide-react';
import { AppConstants } from '../appConstants';
import { captchaImageSource } from '../captcha';
import { Field } from '../components/Field';
import { PasswordInput } from '../components/PasswordInput';
import { TextInput } from '../components/TextInput';
import { UpdatePrompt } from '../components/UpdateDialog';
import { useLoginForm } from './useLoginForm';
import './LoginPage.css';

export function LoginPage({ onLoginSuccess }: { onLoginSuccess: (token: string) => void }) {
  const {
    tab, setTab, email, setEmail, password, setPassword, confirmation, setConfirmation,
    captchaCode, setCaptchaCode, emailCode, setEmailCode, inviteCode, setInviteCode,
    passwordShown, setPasswordShown, confirmationShown, setConfirmationShown,
    captcha, appInfo, busy, error, codeSent, offer, hide,
    fetchCaptcha, sendEmailCode, onSubmit,
  } = useLoginForm(onLoginSuccess);

  const registering = tab === 'register';
  const sendLabel = busy ? '发送中...' : codeSent ? '已发送' : '发送验证码';
  const canSend = !busy && email !== '' && captchaCode !== '' && captcha !== null && !codeSent;
  const supportEmail = appInfo?.customer_service_email;

  return (
    <div className="page login-page" data-testid="login-page">
      <div className={`card auth-card ${tab === 'register' ? 'compact' : ''}`}>
        <header className="brand">
          <div className="brand-mark" aria-hidden="true">
            <ShieldCheck size={28} />
          </div>
          <h1>{AppConstants.NAME}</h1>
          <p className="brand-subtitle">{AppConstants.DESCRIPTION}</p>
        </header>

        <div className="tabs" role="tablist">
          {(['login', 'register'] as const).map((t) => (
            <button
              key={t}
              type="button"
              role="tab"
              aria-selected={tab === t}
              className={`tab ${tab === t ? 'active' : ''}`}
              onClick={() => setTab(t)}
            >
              {t === 'login' ? '登录' : '注册'}
            </button>
          ))}
        </div>

        {error !== '' && (
          <div className="error-box" role="alert" data-testid="error-box">
            {error}
          </div>
        )}

        <form className="auth-form" onSubmit={onSubmit} noValidate>
          <Field htmlFor="email" label="邮箱地址">
            <TextInput id="email" type="email" value={email} placeholder="请输入邮箱地址" onChange={setEmail} />
          </Field>
          <Field htmlFor="password" label="密码">
            <PasswordInput
              id="password"
              value={password}
              placeholder="请输入密码"
              shown={passwordShown}
              onChange={setPassword}
              onToggle={() => setPasswordShown((s) => !s)}
            />
          </Field>
          {registering && (
            <>
              <Field htmlFor="confirmation" label="确认密码">
                <PasswordInput
                  id="confirmation"
                  value={confirmation}
                  placeholder="请再次输入密码"
                  shown={confirmationShown}
                  onChange={setConfirmation}
                  onToggle={() => setConfirmationShown((s) => !s)}
                />
              </Field>
              <Field
                htmlFor="invite"
                label={
                  <>
                    邀请码 <span className="muted">（可选）</span>
                  </>
                }
              >
                <TextInput id="invite" value={inviteCode} placeholder="请输入邀请码（可选）" onChange={setInviteCode} />
              </Field>
            </>
          )}
          <Field htmlFor="captcha" label="图片验证码">
            <div className="input-row">
              <TextInput id="captcha" value={captchaCode} placeholder="请输入图片验证码" onChange={setCaptchaCode} />
              {captcha ? (
                <img
                  className="captcha-image"
                  src={captchaImageSource(captcha.captcha_image)}
                  alt="验证码"
                  title="点击图片刷新验证码"
                  onClick={() => void fetchCaptcha()}
                />
              ) : (
                <div className="captcha-image placeholder" aria-hidden="true" />
              )}
            </div>
            {captcha && <p className="hint">点击图片可刷新验证码</p>}
          </Field>
          {registering && (
            <Field htmlFor="email-code" label="邮箱验证码">
              <div className="input-row">
                <TextInput
                  id="email-code"
                  value={emailCode}
                  placeholder="请输入邮箱验证码"
                  disabled={!codeSent}
                  onChange={setEmailCode}
                />
                <button
                  type="button"
                  className="button secondary send-code"
                  disabled={!canSend}
                  onClick={() => void sendEmailCode()}
                >
                  {sendLabel}
                </button>
              </div>
              {codeSent && <p className="hint success">验证码已发送到您的邮箱，请查收</p>}
            </Field>
          )}
          <button type="submit" className="button primary submit" disabled={busy}>
            {busy ? '处理中...' : registering ? '注册' : '登录'}
            <ArrowRight size={18} aria-hidden="true" />
          </button>
        </form>

        {!registering && (
          <p className="support-line">
            忘记密码？请联系客服：
            {supportEmail && <a href={`mailto:${supportEmail}`}>{supportEmail}</a>}
          </p>
        )}
      </div>
      <UpdatePrompt offer={offer} onHide={hide} />
    </div>
  );
}

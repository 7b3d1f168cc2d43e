// The page shown while nobody is signed in: one card with the sign-in and
// registration tabs. Both need an image code; registration also needs a
// code mailed to the address. A token goes to the root via onLoginSuccess.
import { useCallback, useEffect, useRef, useState, type FormEvent } from 'react';
import { ArrowRight, ShieldCheck } from 'lucide-react';
import { AppConstants } from '../appConstants';
import { captchaImageSource } from '../captcha';
import type { AppInfo, CaptchaReply } from '../commandTypes';
import { Field } from '../components/Field';
import { PasswordInput } from '../components/PasswordInput';
import { UpdatePrompt } from '../components/UpdateDialog';
import { errorText, jsonrpcClient } from '../jsonrpcClient';
import { checkRegister, checkSendCode, checkSignIn } from '../loginChecks';
import { useUpdateOffer } from '../versionCheck';

type Tab = 'login' | 'register';

// After a code was mailed, the used image code is replaced this much later.
const NEW_CAPTCHA_DELAY_MS = 1000;

export function LoginPage({ onLoginSuccess }: { onLoginSuccess: (token: string) => void }) {
  const [tab, setTab] = useState<Tab>('login');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [captchaCode, setCaptchaCode] = useState('');
  const [emailCode, setEmailCode] = useState('');
  const [inviteCode, setInviteCode] = useState('');
  const [passwordShown, setPasswordShown] = useState(false);
  const [confirmationShown, setConfirmationShown] = useState(false);
  const [captcha, setCaptcha] = useState<CaptchaReply | null>(null);
  const [appInfo, setAppInfo] = useState<AppInfo | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [codeSent, setCodeSent] = useState(false);
  const captchaTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const fetchCaptcha = useCallback(async () => {
    setBusy(true);
    setError('');
    console.log('正在获取图片验证码');
    try {
      const reply = await jsonrpcClient.getVerificationCode();
      console.log('验证码响应:', reply);
      setCaptcha(reply);
      console.log('验证码设置成功，captcha_id:', reply.captcha_id);
    } catch (e) {
      setError(errorText(e));
      console.error('获取验证码失败:', e);
    } finally {
      setBusy(false);
    }
  }, []);

  // Effects run in the order they are declared, so a fresh page sends
  // get_app_info, get_verification_code, check_version, and then the tab's
  // own get_verification_code.
  useEffect(() => {
    jsonrpcClient.getAppInfo().then(setAppInfo, (e) => console.error('获取应用信息失败:', e));
    void fetchCaptcha();
    return () => clearTimeout(captchaTimer.current);
  }, [fetchCaptcha]);
  const { offer, hide } = useUpdateOffer();

  useEffect(() => {
    setCaptchaCode('');
    setEmailCode('');
    setCodeSent(false);
    setError('');
    void fetchCaptcha();
  }, [tab, fetchCaptcha]);

  const sendEmailCode = async () => {
    const problem = checkSendCode({ email, captchaCode, hasCaptcha: captcha !== null });
    if (problem || !captcha) return setError(problem ?? '');
    setBusy(true);
    setError('');
    try {
      const reply = await jsonrpcClient.sendEmailVerification({
        email,
        captcha_id: captcha.captcha_id,
        captcha_code: captchaCode,
      });
      if (reply?.success === true) {
        setCodeSent(true);
        setError('');
        console.log('邮箱验证码发送成功');
        captchaTimer.current = setTimeout(() => void fetchCaptcha(), NEW_CAPTCHA_DELAY_MS);
      } else {
        setError(reply?.message || '发送邮箱验证码失败');
      }
    } catch (e) {
      setError(errorText(e));
      console.error('发送邮箱验证码失败:', e);
    } finally {
      setBusy(false);
    }
  };

  const signIn = async () => {
    const problem = checkSignIn({ email, password, captchaCode, hasCaptcha: captcha !== null });
    if (problem || !captcha) return setError(problem ?? '');
    setBusy(true);
    setError('');
    try {
      const reply = await jsonrpcClient.login({
        email,
        password,
        captcha_id: captcha.captcha_id,
        captcha_code: captchaCode,
      });
      if (reply?.success === true && typeof reply.token === 'string' && reply.token !== '') {
        onLoginSuccess(reply.token);
      } else {
        setError('登录失败');
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const register = async () => {
    const problem = checkRegister({ email, password, confirmation, emailCode, codeSent });
    if (problem) return setError(problem);
    setBusy(true);
    setError('');
    try {
      const reply = await jsonrpcClient.register({
        email,
        password,
        verify_code: emailCode,
        invite_code: inviteCode === '' ? undefined : inviteCode,
      });
      if (reply?.success === true && typeof reply.token === 'string' && reply.token !== '') {
        onLoginSuccess(reply.token);
      } else {
        setError(reply?.message || '注册失败');
      }
    } catch (e) {
      setError(errorText(e));
      console.error('注册异常:', e);
    } finally {
      setBusy(false);
    }
  };

  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    void (tab === 'login' ? signIn() : register());
  };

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
            <input
              id="email"
              type="email"
              value={email}
              placeholder="请输入邮箱地址"
              autoComplete="off"
              onChange={(e) => setEmail(e.target.value)}
            />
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
                <input
                  id="invite"
                  type="text"
                  value={inviteCode}
                  placeholder="请输入邀请码（可选）"
                  autoComplete="off"
                  onChange={(e) => setInviteCode(e.target.value)}
                />
              </Field>
            </>
          )}
          <Field htmlFor="captcha" label="图片验证码">
            <div className="input-row">
              <input
                id="captcha"
                type="text"
                value={captchaCode}
                placeholder="请输入图片验证码"
                autoComplete="off"
                onChange={(e) => setCaptchaCode(e.target.value)}
              />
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
                <input
                  id="email-code"
                  type="text"
                  value={emailCode}
                  placeholder="请输入邮箱验证码"
                  autoComplete="off"
                  disabled={!codeSent}
                  onChange={(e) => setEmailCode(e.target.value)}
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

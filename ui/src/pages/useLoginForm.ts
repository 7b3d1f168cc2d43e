// The sign-in page's state and its four operations (image code, e-mail
// code, sign-in, registration), which share one busy flag. A token goes to
// the root through onLoginSuccess.
import { useCallback, useEffect, useRef, useState, type FormEvent } from 'react';
import type { AppInfo, CaptchaReply } from '../commandTypes';
import { errorText, jsonrpcClient } from '../jsonrpcClient';
import { checkRegister, checkSendCode, checkSignIn } from '../loginChecks';
import { useUpdateOffer } from '../versionCheck';

export type Tab = 'login' | 'register';

// After a code was mailed, the used image code is replaced this much later.
const NEW_CAPTCHA_DELAY_MS = 1000;

export function useLoginForm(onLoginSuccess: (token: string) => void) {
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

  return {
    tab, setTab, email, setEmail, password, setPassword, confirmation, setConfirmation,
    captchaCode, setCaptchaCode, emailCode, setEmailCode, inviteCode, setInviteCode,
    passwordShown, setPasswordShown, confirmationShown, setConfirmationShown,
    captcha, appInfo, busy, error, codeSent, offer, hide,
    fetchCaptcha, sendEmailCode, onSubmit,
  };
}

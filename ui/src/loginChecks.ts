// The sign-in page's checks before it calls the backend, in their order;
// each gives the text for the error box, or null when the form may go.
import { isValidEmail, isValidPassword } from './credentials';

export interface SignInForm {
  email: string;
  password: string;
  captchaCode: string;
  hasCaptcha: boolean;
}

export interface SendCodeForm {
  email: string;
  captchaCode: string;
  hasCaptcha: boolean;
}

export interface RegisterForm {
  email: string;
  password: string;
  confirmation: string;
  emailCode: string;
  codeSent: boolean;
}

export function checkSignIn(f: SignInForm): string | null {
  if (!f.email || !f.password || !f.captchaCode) return '请填写完整信息';
  if (!isValidEmail(f.email)) return '请输入正确的邮箱地址';
  if (!isValidPassword(f.password)) return '密码长度需为6-12位';
  if (!f.hasCaptcha) return '请先获取图片验证码';
  return null;
}

export function checkSendCode(f: SendCodeForm): string | null {
  if (!f.email) return '请输入邮箱地址';
  if (!isValidEmail(f.email)) return '请输入正确的邮箱地址';
  if (!f.hasCaptcha) return '请先获取图片验证码';
  if (!f.captchaCode) return '请输入图片验证码';
  return null;
}

export function checkRegister(f: RegisterForm): string | null {
  if (!f.email || !f.password || !f.confirmation || !f.emailCode) return '请填写完整信息';
  if (!isValidEmail(f.email)) return '请输入正确的邮箱地址';
  if (!isValidPassword(f.password)) return '密码长度需为6-12位';
  if (f.confirmation !== f.password) return '两次输入的密码不一致';
  if (!f.codeSent) return '请先发送邮箱验证码';
  return null;
}

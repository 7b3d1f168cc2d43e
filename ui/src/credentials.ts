// The sign-in and registration form's rules for an e-mail address and a
// password.
const EMAIL = /^[A-Za-z0-9_.-]+@[A-Za-z0-9_.-]+\.[A-Za-z]{2,}$/;

export function isValidEmail(email: string): boolean {
  return EMAIL.test(email);
}

// Length in UTF-16 code units, as the page counts text.
export function isValidPassword(password: string): boolean {
  return password.length >= 6 && password.length <= 12;
}

import { describe, expect, it } from 'vitest';
import { PURCHASE_SUFFIX, USER_CENTRE_SUFFIX, tokenLink } from './tokenLinks';

describe('tokenLink', () => {
  it.each([
    ['https://u.example.test', USER_CENTRE_SUFFIX, 'a.b.c', 'https://u.example.test?token=a.b.c'],
    ['https://u.example.test/app', PURCHASE_SUFFIX, 'a.b.c', 'https://u.example.test/app/packages?token=a.b.c'],
    ['https://u.example.test', USER_CENTRE_SUFFIX, 'a+b/c=&x=1', 'https://u.example.test?token=a%2Bb%2Fc%3D%26x%3D1'],
    ['HTTPS://u.example.test', USER_CENTRE_SUFFIX, 't', 'HTTPS://u.example.test?token=t'],
    ['http://u.example.test', USER_CENTRE_SUFFIX, 't', null],
    ['javascript:alert(1)//', USER_CENTRE_SUFFIX, 't', null],
    ['file:///etc', PURCHASE_SUFFIX, 't', null],
    ['u.example.test', USER_CENTRE_SUFFIX, 't', null],
    ['', PURCHASE_SUFFIX, 't', null],
  ])('%s %s %s', (base, suffix, token, want) => {
    expect(tokenLink(base, suffix, token)).toBe(want);
  });
});

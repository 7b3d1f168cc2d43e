// The image source of a captcha: only ever a data:image/ URL, so the image
// element never loads anything from elsewhere.
const DATA_IMAGE = 'data:image/';

export function captchaImageSource(image: string): string {
  return image.startsWith(DATA_IMAGE) ? image : `data:image/png;base64,${image}`;
}

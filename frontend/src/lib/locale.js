// The browser's locale, guarded: a web view started with LANG=C reports "C", for which
// Intl throws and the chart library draws nothing. Anything Intl refuses becomes en-US.
export function safeLocale(candidate) {
  const wanted = candidate ?? (typeof navigator !== 'undefined' ? navigator.language : undefined);
  if (typeof wanted !== 'string' || wanted === '' || wanted === 'C' || wanted.startsWith('C.') || wanted === 'POSIX') {
    return 'en-US';
  }
  try {
    const [supported] = Intl.NumberFormat.supportedLocalesOf([wanted]);
    if (!supported) return 'en-US';
    new Intl.NumberFormat(supported).format(1);
    return supported;
  } catch {
    return 'en-US';
  }
}

export const LOCALE = safeLocale();

// Texts of the page's scripts in the page's language. The server writes the catalogue into the page
// as <script id="qv-text" type="application/json">; without it (Chinese, or the page opened from
// disk) every text is shown as written.
// tr(msgid, ...values): the text in the page's language, each {} (or {0}, {1}) filled in order.
const tr = (() => {
  let texts = null;
  const load = () => {
    if (texts) return texts;
    const data = document.getElementById('qv-text');
    try {
      texts = data ? JSON.parse(data.textContent) : {};
    } catch {
      texts = {};
    }
    return texts;
  };
  return (msgid, ...args) => {
    const text = Object.prototype.hasOwnProperty.call(load(), msgid) ? texts[msgid] : msgid;
    let next = 0;
    return text.replace(/\{(\d*)\}/g, (_, n) => String(args[n === '' ? next++ : Number(n)] ?? ''));
  };
})();

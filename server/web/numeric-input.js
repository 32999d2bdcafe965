// Full-width digits typed through a Japanese or Chinese input method become plain ones in every
// text input of the class numeric-input: U+FF10-U+FF19 to 0-9, U+FF0E to ".", and U+30FC, U+FF0D
// and U+2212 to "-". A composition in progress is never rewritten (it would be entered twice).
(function () {
  function convert(text) {
    var out = '';
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      if (c >= 0xff10 && c <= 0xff19) out += String.fromCharCode(c - 0xfee0);
      else if (c === 0xff0e) out += '.';
      else if (c === 0x30fc || c === 0xff0d || c === 0x2212) out += '-';
      else out += text.charAt(i);
    }
    return out;
  }

  function apply(field) {
    var converted = convert(field.value);
    if (converted === field.value) return;
    var start = null;
    var end = null;
    try {
      start = field.selectionStart;
      end = field.selectionEnd;
    } catch (e) {
      start = null;
    }
    field.value = converted;
    // Every replaced character is one character, so the caret position stays valid.
    if (start !== null) {
      try {
        field.setSelectionRange(start, end);
      } catch (e) {
        /* a field type without a caret */
      }
    }
  }

  function handler(event) {
    var t = event.target;
    if (!t || !t.classList || !t.classList.contains('numeric-input')) return;
    if (event.type === 'input' && event.isComposing) return;
    apply(t);
  }

  document.addEventListener('input', handler, true);
  document.addEventListener('compositionend', handler, true);
})();

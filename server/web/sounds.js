// The custom alert sounds kept in this browser, shared by the administrator-settings and the
// edge-monitor pages under the page-wide name TolvekSounds: the list of keys under
// tolvek_custom_sounds, each sound's data URL under tolvek_sound_ and its key, and the built-in beep.
var TolvekSounds = (function () {
  'use strict';
  var NAMES_KEY = 'tolvek_custom_sounds';
  var PREFIX = 'tolvek_sound_';
  var MAX_BYTES = 1048576;

  // The stored keys; anything unreadable counts as none.
  function names() {
    try {
      var list = JSON.parse(window.localStorage.getItem(NAMES_KEY));
      if (!Array.isArray(list)) return [];
      return list.filter(function (n) { return typeof n === 'string' && n !== ''; });
    } catch (e) {
      return [];
    }
  }

  function data(key) {
    try {
      return window.localStorage.getItem(PREFIX + key);
    } catch (e) {
      return null;
    }
  }

  // The key of an uploaded file: its name with every character (code point) but ASCII letters,
  // digits, ".", "_" and "-" replaced by "_", so that it stays a plain storage key.
  function keyFor(fileName) {
    return String(fileName).replace(/[^A-Za-z0-9._-]/gu, '_');
  }

  // Stores the sound under its key and lists the key once. All or nothing: when the storage refuses
  // (its quota; a few sounds of 1 MB fill it) the error is thrown and the list and the sounds stay
  // as they were.
  function store(key, dataUrl) {
    var list = names();
    var listed = list.indexOf(key) >= 0;
    var previous = data(key);
    window.localStorage.setItem(PREFIX + key, dataUrl);
    if (listed) return;
    list.push(key);
    try {
      window.localStorage.setItem(NAMES_KEY, JSON.stringify(list));
    } catch (e) {
      try {
        if (previous === null) window.localStorage.removeItem(PREFIX + key);
        else window.localStorage.setItem(PREFIX + key, previous);
      } catch (ignored) {
        // removing never needs room; a refused restore leaves the old data unlisted, as it was
      }
      throw e;
    }
  }

  // Drops the sound's data and its entry in the list.
  function remove(key) {
    window.localStorage.removeItem(PREFIX + key);
    window.localStorage.setItem(NAMES_KEY, JSON.stringify(names().filter(function (n) { return n !== key; })));
  }

  // Stores an uploaded file under its cleaned name. Resolves with {key, data}; rejects with an
  // error whose `reason` is "size" (above 1 MB, not read), "read" or "storage" (nothing stored).
  function upload(file) {
    var failed = function (reason, cause) {
      var e = new Error(reason + (cause && cause.message ? ': ' + cause.message : ''));
      e.reason = reason;
      return e;
    };
    if (file.size > MAX_BYTES) return Promise.reject(failed('size'));
    return new Promise(function (resolve, reject) {
      var reader = new FileReader();
      reader.onload = function () { resolve(String(reader.result)); };
      reader.onerror = function () { reject(failed('read', reader.error)); };
      reader.readAsDataURL(file);
    }).then(function (dataUrl) {
      var key = keyFor(file.name);
      try {
        store(key, dataUrl);
      } catch (e) {
        throw failed('storage', e);
      }
      return { key: key, data: dataUrl };
    });
  }

  // The default alert: a square wave of 880 Hz at gain 0.3 for 0.3 s.
  function beep() {
    var Ctx = window.AudioContext || window.webkitAudioContext;
    var ctx = new Ctx();
    var osc = ctx.createOscillator();
    var gain = ctx.createGain();
    osc.type = 'square';
    osc.frequency.value = 880;
    gain.gain.value = 0.3;
    osc.connect(gain);
    gain.connect(ctx.destination);
    osc.start();
    osc.stop(ctx.currentTime + 0.3);
  }

  return {
    names: names,
    data: data,
    remove: remove,
    upload: upload,
    beep: beep
  };
})();

// A stand-in native side for looking at the page in MiniBrowser.
(function () {
  const listeners = new Map();
  const calls = [];
  const answers = {};
  window.__calls = calls;
  window.__answers = answers;
  window.__emit = (event, payload) => {
    for (const h of Array.from(listeners.get(event) || [])) h({ event, payload });
  };
  window.corvex = {
    invoke(name, args) {
      calls.push({ name, args });
      const a = answers[name];
      if (typeof a === "function") {
        try { return Promise.resolve(a(args)); } catch (e) { return Promise.reject(String(e)); }
      }
      if (name === "auto_answer_load") return Promise.resolve("");
      return Promise.resolve(a === undefined ? null : a);
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
  };
})();

// Shows the window in the page's ground colour. A plain script, run while the
// page is still being read: the window maps while the workspace's modules load.
(() => {
  const light = window.matchMedia("(prefers-color-scheme: light)").matches;
  const bridge = window.corvex;
  const asked = bridge
    ? bridge.invoke("window_ground", { light })
    : Promise.reject(new Error("The native side is not reachable from this page."));
  window.corvexGround = asked.then(
    (value) => ({ resolved: value }),
    (error) => ({ rejected: error instanceof Error ? error.message : String(error) }),
  );
})();

// Calls the API as the UI does (same origin) and writes what it got into the
// DOM as data attributes, so that a dump of the DOM shows the outcome.
(async () => {
  const el = document.getElementById('result');
  el.dataset.script = 'ran';
  el.dataset.style = getComputedStyle(el).zIndex;
  try {
    const status = await fetch('/api/status');
    el.dataset.status = String(status.status);
    const body = await status.json();
    el.dataset.mode = String(body.mode);
  } catch (e) {
    el.dataset.status = 'failed';
  }
  try {
    const res = await fetch('/api/set_delay', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({delay_ms: 25000}),
    });
    el.dataset.delayStatus = String(res.status);
    const selection = await res.json();
    el.dataset.delay = String(selection.delay_ms);
    el.dataset.requested = String(selection.requested_delay_ms);
  } catch (e) {
    el.dataset.delay = 'failed';
  }
  el.dataset.done = 'yes';
})();

// Agent office scene: mounts a canvas into a host element and redraws the office from the
// adapter's model on animation frames. Needs zelvan-adapter.js and zelvan-office-art.js.
// Exposes window.ZelvanScene.mount(host, adapter) -> { unmount }.
(function () {
  'use strict';

  function mount(host, adapter) {
    if (!host || !window.ZelvanOfficeArt) return { unmount: function () {} };
    const canvas = document.createElement('canvas');
    canvas.className = 'zelvan-office-canvas';
    host.replaceChildren(canvas);
    const ctx = canvas.getContext('2d');
    let frame = 0;
    let stopped = false;

    function resize() {
      const ratio = window.devicePixelRatio || 1;
      const width = Math.max(200, host.clientWidth || 360);
      const height = 180;
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
      canvas.style.width = width + 'px';
      canvas.style.height = height + 'px';
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    }

    function draw(time) {
      if (stopped) return;
      const width = canvas.width / (window.devicePixelRatio || 1);
      const height = canvas.height / (window.devicePixelRatio || 1);
      window.ZelvanOfficeArt.office(ctx, width, height, adapter ? adapter.model() : null, (time % 1000) / 1000);
      frame = requestAnimationFrame(draw);
    }

    resize();
    window.addEventListener('resize', resize);
    if (adapter) adapter.start();
    frame = requestAnimationFrame(draw);
    return {
      unmount: function () {
        stopped = true;
        cancelAnimationFrame(frame);
        window.removeEventListener('resize', resize);
        if (adapter) adapter.stop();
        canvas.remove();
      },
    };
  }

  window.ZelvanScene = { mount: mount };
})();

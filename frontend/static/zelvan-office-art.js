// Agent office drawings: the floor, one desk per role and its agent, drawn on a 2D canvas
// in the dashboard's palette. Exposes window.ZelvanOfficeArt; pure drawing, no state.
(function () {
  'use strict';

  const PALETTE = {
    floor: '#0d1117', grid: '#161b22', desk: '#30363d', deskTop: '#484f58',
    idle: '#8b949e', busy: '#3fb950', label: '#d8dee9', token: '#58a6ff',
  };

  function floor(ctx, width, height) {
    ctx.fillStyle = PALETTE.floor;
    ctx.fillRect(0, 0, width, height);
    ctx.strokeStyle = PALETTE.grid;
    ctx.lineWidth = 1;
    for (let x = 0; x < width; x += 24) { ctx.beginPath(); ctx.moveTo(x + 0.5, 0); ctx.lineTo(x + 0.5, height); ctx.stroke(); }
    for (let y = 0; y < height; y += 24) { ctx.beginPath(); ctx.moveTo(0, y + 0.5); ctx.lineTo(width, y + 0.5); ctx.stroke(); }
  }

  // desk: {role, busy, token}; phase in [0, 1) animates the busy agent.
  function desk(ctx, x, y, w, item, phase) {
    const h = w * 0.55;
    ctx.fillStyle = PALETTE.desk;
    ctx.fillRect(x, y + h * 0.45, w, h * 0.55);
    ctx.fillStyle = PALETTE.deskTop;
    ctx.fillRect(x, y + h * 0.4, w, h * 0.1);
    const bob = item.busy ? Math.sin(phase * Math.PI * 2) * 2 : 0;
    ctx.fillStyle = item.busy ? PALETTE.busy : PALETTE.idle;
    ctx.beginPath();
    ctx.arc(x + w / 2, y + h * 0.2 + bob, h * 0.16, 0, Math.PI * 2);
    ctx.fill();
    ctx.fillStyle = PALETTE.label;
    ctx.font = '12px Rajdhani, sans-serif';
    ctx.textAlign = 'center';
    ctx.fillText(item.role, x + w / 2, y + h + 14);
    if (item.token) {
      ctx.fillStyle = PALETTE.token;
      ctx.fillText(item.token.slice(0, 10), x + w / 2, y + h + 28);
    }
  }

  function office(ctx, width, height, model, phase) {
    floor(ctx, width, height);
    const desks = model && Array.isArray(model.desks) ? model.desks : [];
    const columns = Math.max(1, Math.min(desks.length, Math.floor(width / 90)));
    const w = Math.min(80, width / columns - 10);
    desks.forEach(function (item, i) {
      const col = i % columns;
      const row = Math.floor(i / columns);
      desk(ctx, 8 + col * (w + 10), 8 + row * (w * 0.55 + 40), w, item, phase);
    });
    // The office's newest trade along the floor's bottom edge (canvas text: never markup).
    if (model && model.trade) {
      ctx.fillStyle = PALETTE.token;
      ctx.font = '12px Rajdhani, sans-serif';
      ctx.textAlign = 'left';
      ctx.fillText(String(model.trade).slice(0, 60), 8, height - 8);
    }
  }

  window.ZelvanOfficeArt = { palette: PALETTE, floor: floor, desk: desk, office: office };
})();

// The built interface folder holds what the server, its self-test and the desktop shell
// look for, and each file is what its name says (a font, sounds, scripts, templates).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { frontendDir } from './harness.mjs';

const read = (relative) => readFileSync(join(frontendDir, relative));

const REQUIRED = [
  'templates/index.html', 'templates/react.html', 'static/react/app.js', 'static/react/app.css',
  'static/zelvan-adapter.js', 'static/zelvan-scene.js', 'static/zelvan-office-art.js', 'static/lightweight-charts.js',
  'static/fonts/Rajdhani-Regular.ttf', 'static/sounds/tavrin-buy.mp3', 'static/sounds/tavrin-sell.mp3',
  'static/sounds/prioritizing.mp3', 'static/sounds/update.mp3', 'static/react/tavrin-setup.js',
  'static/react/tavrin-setup.css', 'static/react/helius-data.js', 'static/react/helius-data.css',
];

describe('Built interface folder', () => {
  for (const relative of REQUIRED) {
    test(`${relative} is a non-empty regular file`, () => {
      const info = statSync(join(frontendDir, relative));
      assert.ok(info.isFile());
      assert.ok(info.size > 0);
    });
  }

  test('pages load the chart library before the dashboard bundle and carry the revision', () => {
    for (const template of ['templates/react.html', 'templates/index.html']) {
      const html = read(template).toString('utf8');
      const chart = html.indexOf('/static/lightweight-charts.js');
      const app = html.indexOf('/static/react/app.js');
      assert.ok(chart >= 0 && app > chart, template);
      assert.match(html, /\/static\/react\/app\.css/);
      assert.match(html, /\{\{ client_revision \}\}/);
      assert.match(html, /<\/body>/);
    }
  });

  test('the font is TrueType and the sounds are MPEG audio', () => {
    assert.deepEqual([...read('static/fonts/Rajdhani-Regular.ttf').subarray(0, 4)], [0, 1, 0, 0]);
    for (const name of ['tavrin-buy', 'tavrin-sell', 'prioritizing', 'update']) {
      const head = read(`static/sounds/${name}.mp3`);
      const id3 = head.subarray(0, 3).toString('latin1') === 'ID3';
      const frameSync = head[0] === 0xff && (head[1] & 0xe0) === 0xe0;
      assert.ok(id3 || frameSync, name);
    }
  });

  test('the chart library is the standalone build the pages use as a global', () => {
    const library = read('static/lightweight-charts.js').toString('utf8');
    assert.match(library, /window\.LightweightCharts=/);
    assert.match(library, /createSeriesMarkers/);
    assert.doesNotMatch(library.slice(0, 2000), /^\s*(import|export)\s/m);
  });

  test('the dashboard bundle is built for production, not a dev server', () => {
    const bundle = read('static/react/app.js').toString('utf8');
    assert.doesNotMatch(bundle, /@vite\/client|\/@react-refresh/);
    assert.match(bundle, /tavrin-setup|api\/state/);
  });
});

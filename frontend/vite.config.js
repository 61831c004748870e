import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

// Fixed output names: the server and the desktop shell look for static/react/app.js and
// static/react/app.css, so nothing is hashed and the bundle is one file.
export default defineConfig({
  base: '/static/react/',
  publicDir: false,
  esbuild: { jsx: 'automatic' },
  build: {
    target: 'es2020',
    cssCodeSplit: false,
    sourcemap: false,
    rollupOptions: {
      input: fileURLToPath(new URL('./src/main.jsx', import.meta.url)),
      output: {
        entryFileNames: 'app.js',
        inlineDynamicImports: true,
        assetFileNames: (info) => ((info.names?.[0] ?? info.name ?? '').endsWith('.css') ? 'app.css' : 'assets/[name][extname]'),
      },
    },
  },
});

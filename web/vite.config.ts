import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The whole page ships as one script bundle and one stylesheet so the native
// side can embed a small, fixed set of files.
export default defineConfig({
  plugins: [react()],
  build: {
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./src/test/setup.ts'],
    // Tests wait for conditions; the generous limit only matters on a loaded machine.
    testTimeout: 30_000,
    // Tests read the page's stylesheets: the ring's rules, and every motion's rule under
    // reduced motion.
    css: { include: [/\.css(\?|$)/] },
  },
});

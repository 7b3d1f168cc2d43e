import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The desktop app serves dist/ from its own origin's root, so absolute
// asset paths are right; the native build embeds whatever lands in dist/.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});

/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  build: {
    // The window shell serves a fixed set of embedded files; fonts go inside the style sheet
    // so the page is exactly index.html, one script and one style sheet.
    assetsInlineLimit: (file) => (/\.woff2?$/.test(file) ? true : undefined),
    chunkSizeWarningLimit: 2048,
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./tests/setup.ts"],
    include: ["tests/**/*.test.{ts,tsx}"],
    css: false,
    // Generous limits for a loaded machine: they only bound a test that hangs.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});

import defaultTheme from "tailwindcss/defaultTheme";

/** @type {import('tailwindcss').Config} */
export default {
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  theme: {
    extend: {
      colors: {
        page: "#FDFCFD",
        ink: { DEFAULT: "#211F26", secondary: "#65636D" },
        sidebar: "#FAF9FB",
        line: "#F2EFF3",
        mono: "#EAE7EC",
        brand: {
          DEFAULT: "#AB4ABA",
          hover: "#A144AF",
          light: "#FBEBFB",
          border: "#953EA3",
          ring: "#CF91D8",
        },
        neutral: { DEFAULT: "#8E8C99", hover: "#84828E" },
        success: "#46A758",
        danger: { DEFAULT: "#E5484D", hover: "#DC3D43" },
      },
      fontFamily: {
        sans: ['"IBM Plex Sans"', ...defaultTheme.fontFamily.sans],
        mono: ['"IBM Plex Mono"', ...defaultTheme.fontFamily.mono],
      },
    },
  },
  plugins: [],
};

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
        // Surfaces: hover and disabled fills.
        line: "#F2EFF3",
        // Borders and outlines: at least 3 : 1 against the page, the sidebar and white.
        edge: "#8E8C99",
        mono: "#EAE7EC",
        brand: {
          DEFAULT: "#AB4ABA",
          hover: "#A144AF",
          light: "#FBEBFB",
          border: "#953EA3",
        },
        // The palette's greys, reds and green, darkened in lightness only (same hue and
        // saturation) until white text on the buttons reads at 4.5 : 1 or more, red text on
        // the page too, and the copy icon's green stands at 3 : 1.
        neutral: { DEFAULT: "#757382", hover: "#6C6A76" },
        success: "#3F944D",
        danger: { DEFAULT: "#E1292F", hover: "#CF252C", ink: "#CF252C" },
      },
      fontFamily: {
        sans: ['"IBM Plex Sans"', ...defaultTheme.fontFamily.sans],
        mono: ['"IBM Plex Mono"', ...defaultTheme.fontFamily.mono],
      },
    },
  },
  plugins: [],
};

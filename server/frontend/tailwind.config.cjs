// Tailwind reads its configuration as CommonJS, while package.json makes
// every .js file an ES module; hence the .cjs name.
const defaultTheme = require('tailwindcss/defaultTheme');
const colors = require('tailwindcss/colors');

const bodyFonts = ['Inter', ...defaultTheme.fontFamily.sans];

/** @type {import('tailwindcss').Config} */
module.exports = {
  content: ['templates/*.html', 'src/**/*.{js,html}'],
  theme: {
    // Tailwind's default palette with a dark gray scale of its own. Of the
    // slate shades only the two page backgrounds are kept: without them the
    // pages' light text would stand on white.
    colors: {
      inherit: 'inherit',
      current: 'currentColor',
      transparent: 'transparent',
      ...Object.fromEntries(
        [
          'black', 'white', 'zinc', 'neutral', 'stone', 'red', 'orange', 'amber', 'yellow',
          'lime', 'green', 'emerald', 'teal', 'cyan', 'sky', 'blue', 'indigo', 'violet',
          'purple', 'fuchsia', 'pink', 'rose',
        ].map((name) => [name, colors[name]]),
      ),
      slate: { 700: colors.slate[700], 800: colors.slate[800] },
      gray: {
        100: 'rgb(211 211 212)',
        200: 'rgb(168 168 170)',
        300: 'rgb(124 124 127)',
        400: 'rgb(81 81 85)',
        500: 'rgb(37 37 42)',
        600: 'rgb(30 30 34)',
        700: 'rgb(22 22 25)',
        800: 'rgb(15 15 17)',
      },
    },
    extend: {
      // Preflight sets the html element's font from "sans".
      fontFamily: {
        sans: bodyFonts,
        body: bodyFonts,
      },
      textColor: {
        body: 'rgb(7 7 8)',
      },
      borderColor: {
        DEFAULT: '#E3E8EF',
      },
    },
  },
  plugins: [require('@tailwindcss/forms')],
};

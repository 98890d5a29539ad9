// Builds the dashboard into OUT (argument 1):
//   OUT/static/index.html, OUT/static/app.js, OUT/static/login.html, OUT/static/fonts/*.woff2,
//   OUT/img/*.png
// The agent embeds that tree as it is.
// The npm packages come from SW_NODE_MODULES (the build directory's copy) or web/node_modules.
import { mkdirSync, readFileSync, writeFileSync, copyFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { allImages } from './tools/images.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const modules = resolve(process.env.SW_NODE_MODULES || join(here, 'node_modules'));
const out = resolve(process.argv[2] || join(here, 'dist'));
const src = (p) => join(here, 'src', p);
const mod = (p) => join(modules, p);
const esbuild = await import(pathToFileURL(createRequire(join(modules, 'noop.js')).resolve('esbuild')).href);
const build = esbuild.build || esbuild.default.build;

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, 'static', 'fonts'), { recursive: true });
mkdirSync(join(out, 'img'), { recursive: true });

const fonts = {
  'plexsans.woff2': '@fontsource-variable/ibm-plex-sans/files/ibm-plex-sans-latin-wght-normal.woff2',
  'plexmono-400.woff2': '@fontsource/ibm-plex-mono/files/ibm-plex-mono-latin-400-normal.woff2',
  'plexmono-500.woff2': '@fontsource/ibm-plex-mono/files/ibm-plex-mono-latin-500-normal.woff2',
  'plexmono-600.woff2': '@fontsource/ibm-plex-mono/files/ibm-plex-mono-latin-600-normal.woff2',
};
for (const [name, from] of Object.entries(fonts)) copyFileSync(mod(from), join(out, 'static', 'fonts', name));
for (const [name, png] of Object.entries(allImages())) writeFileSync(join(out, 'img', name), png);

async function bundle(entry, format) {
  const r = await build({
    entryPoints: [entry],
    bundle: true,
    minify: true,
    format,
    target: ['es2020'],
    write: false,
    legalComments: 'none',
    nodePaths: [modules],
    logLevel: 'warning',
  });
  return r.outputFiles[0].text;
}

// The login page is reachable before a login, the fonts are not: it uses the system fonts.
const theme = readFileSync(src('theme.css'), 'utf8');
const css = [readFileSync(src('fonts.css'), 'utf8'), theme, readFileSync(mod('uplot/dist/uPlot.min.css'), 'utf8'), readFileSync(src('app.css'), 'utf8')].join('\n');
// The first script sets the theme before anything is drawn.
const boot = await bundle(src('boot.js'), 'iife');
const fill = (tpl, vars) => tpl.replace(/<!--@(\w+)-->/g, (_, k) => vars[k]);

writeFileSync(join(out, 'static', 'app.js'), await bundle(src('main.js'), 'iife'));
writeFileSync(
  join(out, 'static', 'index.html'),
  fill(readFileSync(src('index.html'), 'utf8'), { boot, css }),
);
writeFileSync(
  join(out, 'static', 'login.html'),
  fill(readFileSync(src('login.html'), 'utf8'), {
    boot,
    css: theme + '\n' + readFileSync(src('login.css'), 'utf8'),
    script: (await bundle(src('login.js'), 'iife')).replace(/<\/script/gi, '<\\/script'),
  }),
);
console.log(`dashboard built into ${out}`);

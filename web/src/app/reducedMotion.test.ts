import postcss, { type AtRule, type Declaration, type Rule } from 'postcss';
import { describe, expect, test, vi } from 'vitest';

// Every stylesheet and script of the page, as written: a rule added later anywhere is read too.
const stylesheets = import.meta.glob<string>('../**/*.css', { query: '?raw', import: 'default', eager: true });
const scripts = import.meta.glob<string>(['../**/*.{ts,tsx}', '!../**/*.test.{ts,tsx}', '!../test/**'], {
  query: '?raw',
  import: 'default',
  eager: true,
});

const FAMILIES = ['animation', 'transition'] as const;
type Family = (typeof FAMILIES)[number];

/** One declaration as it stands in its sheet, with the media queries around it. */
interface Declared {
  file: string;
  order: number;
  selectors: string[];
  media: string[];
  property: string;
  value: string;
  important: boolean;
}

function declarationsOf(sheets: Record<string, string>): Declared[] {
  const found: Declared[] = [];
  for (const [file, text] of Object.entries(sheets)) {
    postcss.parse(text).walkDecls((declaration: Declaration) => {
      const rule = declaration.parent as Rule | undefined;
      if (rule?.type !== 'rule') {
        return;
      }
      const media: string[] = [];
      for (let outer = rule.parent as AtRule | undefined; outer?.type === 'atrule'; outer = outer.parent as AtRule | undefined) {
        media.push(`@${outer.name} ${outer.params}`);
      }
      // Declarations of keyframes are the animation itself, not a rule for elements.
      if (media.some((query) => /^@[\w-]*keyframes /.test(query))) {
        return;
      }
      found.push({
        file,
        order: found.length,
        selectors: rule.selectors.map((selector) => selector.replace(/\s+/g, ' ').trim()),
        media,
        property: declaration.prop.toLowerCase(),
        value: declaration.value.trim().toLowerCase(),
        important: declaration.important === true,
      });
    });
  }
  return found;
}

const familyOf = (property: string) => FAMILIES.find((family) => property === family || property.startsWith(`${family}-`));

/** Whether a declaration of its family leaves the element still. */
function still({ property, value }: Declared) {
  return (
    ((property === 'animation' || property === 'animation-name') && value === 'none') ||
    ((property === 'transition' || property === 'transition-property') && value === 'none') ||
    (property === 'transition-duration' && /^0m?s$/.test(value))
  );
}

/** The selector that every element of `selector`'s kind matches: `*`, or `*::before` for a pseudo-element. */
function universalFor(selector: string) {
  const pseudo = /::?(before|after)$|::([\w-]+)$/.exec(selector);
  return pseudo ? `*::${pseudo[1] ?? pseudo[2]}` : '*';
}

/**
 * What the engine applies for `selector` and a property family, with the page's media queries
 * answered by `window.matchMedia`: the declarations of that family on rules for exactly this
 * selector or for every element of its kind, the winner by importance, then by specificity
 * (the selector itself over the universal one), then by order within one sheet. A tie across
 * sheets, whose order the bundle decides, goes to the moving declaration: no rule counts as
 * stilling by luck of order.
 */
function applied(declarations: Declared[], selector: string, family: Family): Declared | undefined {
  const candidates = declarations.filter(
    (declared) =>
      familyOf(declared.property) === family &&
      declared.media.every((query) => query.startsWith('@media ') && window.matchMedia(query.slice(7)).matches) &&
      (declared.selectors.includes(selector) || declared.selectors.includes(universalFor(selector))),
  );
  const rank = (declared: Declared) => [Number(declared.important), Number(declared.selectors.includes(selector))];
  return candidates.reduce<Declared | undefined>((winner, next) => {
    if (!winner) return next;
    const [a, b] = [rank(winner), rank(next)];
    if (a[0] !== b[0]) return a[0] > b[0] ? winner : next;
    if (a[1] !== b[1]) return a[1] > b[1] ? winner : next;
    if (winner.file === next.file) return next.order > winner.order ? next : winner;
    return still(winner) ? next : winner;
  }, undefined);
}

/** Every selector of the page that moves (an animation or a transition), and what is applied to it. */
function motionsUnder(sheets: Record<string, string>) {
  const declarations = declarationsOf(sheets);
  const moving = declarations.filter((declared) => familyOf(declared.property) && !still(declared));
  return moving.flatMap((declared) =>
    declared.selectors.map((selector) => {
      const family = familyOf(declared.property)!;
      const winner = applied(declarations, selector, family);
      return { selector, family, still: winner !== undefined && still(winner) };
    }),
  );
}

/** window.matchMedia as the engine answers it on a desktop with (or without) animations. */
function mockReducedMotion(reduce: boolean) {
  vi.stubGlobal('matchMedia', (query: string) => {
    const preference = /prefers-reduced-motion:\s*(reduce|no-preference)/.exec(query)?.[1];
    // Any other query might hold on some screen: it counts as holding.
    const matches = preference === undefined ? true : (preference === 'reduce') === reduce;
    return { matches, media: query } as MediaQueryList;
  });
}

const PAGE_SHEET = Object.keys(stylesheets).find((file) => /(^|\/)page\.css$/.test(file))!;

const unmoved = (sheets: Record<string, string>) =>
  motionsUnder(sheets)
    .filter((motion) => !motion.still)
    .map(({ selector, family }) => `${selector} ${family}`);

describe('with the desktop asking for reduced motion', () => {
  test('the page has motions to still, and every one of them stands still', () => {
    mockReducedMotion(true);
    // Each sheet is read whole; a sheet read empty would hide its motions.
    expect(Object.keys(stylesheets).length).toBeGreaterThanOrEqual(3);
    Object.values(stylesheets).forEach((text) => expect(text).toMatch(/\{/));
    const motions = motionsUnder(stylesheets);
    expect(motions.map(({ selector, family }) => `${selector} ${family}`)).toEqual(
      expect.arrayContaining(['.circle-btn transition', '.circle-btn.recording::before animation']),
    );
    expect(unmoved(stylesheets)).toEqual([]);
  });

  // Each sheet is checked as the page's own are: the page-wide rule in page.css beside it.
  const pageWide = { [PAGE_SHEET]: stylesheets[PAGE_SHEET] };
  test.each([
    ['a new animation', '.busy { animation: spin 1s infinite; }', []],
    ['a new transition, longhand', '.pill { transition-property: opacity; transition-duration: 0.2s; }', []],
    ['a motion of a pseudo-element the page-wide rule does not name', '.field::placeholder { transition: color 0.2s; }', ['.field::placeholder transition']],
    ['an animation marked important', '.busy { animation: spin 1s infinite !important; }', ['.busy animation']],
    [
      'an important animation stilled by its own important rule',
      '.busy { animation: spin 1s infinite !important; } @media (prefers-reduced-motion: reduce) { .busy { animation: none !important; } }',
      [],
    ],
    [
      'an important animation whose own rule comes first',
      '@media (prefers-reduced-motion: reduce) { .busy { animation: none !important; } } .busy { animation: spin 1s infinite !important; }',
      ['.busy animation'],
    ],
    ['a motion only where the desktop has animations', '@media (prefers-reduced-motion: no-preference) { .busy { animation: spin 1s infinite; } }', []],
  ])('%s', (_, sheet, expected) => {
    mockReducedMotion(true);
    expect(unmoved({ ...pageWide, 'added.css': sheet })).toEqual(expected);
  });

  test('without the page-wide rule any motion would go on', () => {
    mockReducedMotion(true);
    const withoutPageWide = { ...stylesheets, [PAGE_SHEET]: stylesheets[PAGE_SHEET].replace(/@media[^{]*reduced-motion[\s\S]*$/, '') };
    expect(unmoved(withoutPageWide)).toEqual(['.circle-btn transition']);
  });

  test('no script sets a motion of its own', () => {
    const moving = Object.entries(scripts)
      .filter(([, text]) => /\b(animation|transition)[A-Za-z]*\s*:|\.animate\(|requestAnimationFrame/.test(text))
      .map(([file]) => file);
    expect(moving).toEqual([]);
  });
});

describe('the recording ring', () => {
  const ring = '.circle-btn.recording::before';
  const declarations = () => declarationsOf(stylesheets);
  /** The ring's transform and opacity as its own rules declare them (keyframes aside). */
  const steadyForm = () =>
    ['transform', 'opacity'].map(
      (property) =>
        declarations()
          .filter(
            (declared) =>
              declared.property === property &&
              declared.selectors.includes(ring) &&
              declared.media.every((query) => window.matchMedia(query.slice(7)).matches),
          )
          .at(-1)?.value,
    );

  test('pulses on a desktop with animations, as designed', () => {
    mockReducedMotion(false);
    expect(applied(declarations(), ring, 'animation')?.value).toBe('circle-pulse 1.6s steps(1, end) infinite');
    expect(applied(declarations(), '.circle-btn', 'transition')?.value).toBe('transform 0.12s');
    // The keyframes alone move it.
    expect(steadyForm()).toEqual([undefined, undefined]);
  });

  test('stands still without animations, spread past the button and plainly visible', () => {
    mockReducedMotion(true);
    expect(still(applied(declarations(), ring, 'animation')!)).toBe(true);
    const [transform, opacity] = steadyForm();
    const scale = Number(/^scale\(([\d.]+)\)$/.exec(transform ?? '')?.[1]);
    // The button is 104 px across; the pulse reaches 14 px past it at its widest.
    const spread = (104 * scale - 104) / 2;
    expect(spread).toBeGreaterThanOrEqual(4);
    expect(spread).toBeLessThanOrEqual(14);
    // The pulse starts at 0.45 and cannot be seen below about 0.05.
    expect(Number(opacity)).toBeGreaterThanOrEqual(0.2);
    expect(Number(opacity)).toBeLessThanOrEqual(0.45);
  });
});

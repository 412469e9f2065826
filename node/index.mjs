// The package as an ES module: the CommonJS module's exports under their
// own names, and the whole of them as the default export, so that
// `import { Model } from 'halvo'` and `import halvo from 'halvo'` both
// work. Both forms share the one CommonJS instance, so a HalvoError thrown
// for one is an instance of the other's class.
import { createRequire } from 'node:module';

const halvo = createRequire(import.meta.url)('./index.js');

export const { Model, HalvoError, expand, fnv64, generate, zeroBits, ShareSet, constants, availableCores, version } =
  halvo;
export default halvo;

// Installs Playwright into node_modules here when it is missing: run once
// before the browser tests (a CTest fixture), so that they, started side by
// side, do not each install it into the same place at once.
import {playwright} from './lib.mjs';

await playwright();

// ES module entry of kovren-js/promises: the same functions as index.js, as
// named exports and, whole, as the default export.
import promises from './index.js';

export const { assignTask, directCall, subscribeInfo, subscribeData } = promises;
export default promises;

// The views' one way to their elements.

/** The element with this id (null when the page has none). */
export const $ = (id) => document.getElementById(id);

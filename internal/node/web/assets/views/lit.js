// The template library the views draw with, and what they add to it. lit-html
// writes every value as text or as an attribute value, never as markup, and
// updates only the parts of a drawing whose values changed.
import { html, render, nothing, noChange } from '../lit-html/lit-html.js';
import { directive, Directive } from '../lit-html/directive.js';
import { repeat } from '../lit-html/directives/repeat.js';
import { guard } from '../lit-html/directives/guard.js';
import { keyed } from '../lit-html/directives/keyed.js';

export { html, render, nothing, repeat, guard, keyed };

// The page's content policy refuses style attributes; a width set through the
// element's style object is allowed. Used on an element: <i ${cssWidth('40%')}>.
class CssWidth extends Directive {
  render() {
    return noChange;
  }
  update(part, [width]) {
    const style = part.element.style;
    if (style.width !== width) style.width = width;
    return noChange;
  }
}
export const cssWidth = directive(CssWidth);

// Draws value into el once per animation frame, however many changes ask for it
// before then; draw() gives the value when the frame comes. after(el) runs once the
// drawing is in.
export function frameDrawer(el, draw, after) {
  let frame = 0;
  const now = () => {
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
    render(draw(), el);
    if (after) after(el);
  };
  return {
    now,
    soon() {
      if (!frame) frame = requestAnimationFrame(now);
    },
  };
}

// The pace of one quota window on the page: a small sparkline of its use with the projection
// drawn ahead of now, and the line of text the computer's window shows. Drawn with SVG
// attributes and classes only: the page's policy allows no inline styles or scripts.
import { paceText, projectPace, sparkline, windowReadings } from './protocol/pace.js';

const svgNS = 'http://www.w3.org/2000/svg';

function svg(tag, attributes) {
  const el = document.createElementNS(svgNS, tag);
  for (const [k, v] of Object.entries(attributes)) el.setAttribute(k, String(v));
  return el;
}

const points = (list) => list.map(([x, y]) => `${x},${y}`).join(' ');

// The elements to put under the window's bar (none when there is nothing to say yet).
export function paceElements(history, quota, window, now) {
  const readings = windowReadings(history, quota, window, now);
  const projection = projectPace(readings, now);
  const text = paceText(projection, now);
  if (!text) return [];
  const elements = [];
  const shape = sparkline(readings, window, projection, now);
  if (shape) {
    const picture = svg('svg', { class: 'spark', viewBox: `0 0 ${shape.width} ${shape.height}`, preserveAspectRatio: 'none', 'aria-hidden': 'true' });
    picture.append(svg('rect', { class: 'frame', x: 0, y: 0, width: shape.width, height: shape.height, rx: 1 }));
    picture.append(svg('line', { class: 'now', x1: shape.now, y1: 0, x2: shape.now, y2: shape.height }));
    picture.append(svg('polyline', { class: 'used', points: points(shape.used) }));
    if (shape.ahead) picture.append(svg('polyline', { class: `ahead${projection.runsOutAt !== null ? ' short' : ''}`, points: points(shape.ahead) }));
    elements.push(picture);
  }
  const line = document.createElement('span');
  line.className = `pace${projection.runsOutAt !== null ? ' short' : ''}`;
  line.textContent = text;
  elements.push(line);
  return elements;
}

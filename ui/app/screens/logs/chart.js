// The hourly chart of log entries: one bar per hour (per day over long ranges), drawn as plain
// SVG. The picture itself is marked as an image whose name sums it up for screen readers.
import { html } from "../../html.js";
import { formatDate } from "../../ui.js";

const HOUR = 3600 * 1000;
const DAY = 24 * HOUR;
// Beyond this many hours the bars are days, so that a long retention stays readable.
const MAX_HOURLY_BARS = 24 * 30;
// The chart shows at least this many bars (ending with the last one), so that one busy hour
// is a bar, not the whole width.
const MIN_BARS = 24;

function time(value) {
  return new Date(String(value).replace(" ", "T")).getTime();
}

// The stats items ({date, total}, one per hour with entries, in no particular order) as a row of
// equal buckets up to the last one (MIN_BARS at least), the empty ones included.
export function buckets(items) {
  const points = items.map((i) => [time(i.date), Number(i.total) || 0])
    .filter(([t]) => !Number.isNaN(t))
    .sort((a, b) => a[0] - b[0]);
  if (!points.length) return { size: HOUR, bars: [] };
  const first = points[0][0];
  const last = points[points.length - 1][0];
  const size = (last - first) / HOUR + 1 > MAX_HOURLY_BARS ? DAY : HOUR;
  const end = size === DAY ? last - (last % DAY) : last;
  const start = Math.min(size === DAY ? first - (first % DAY) : first, end - (MIN_BARS - 1) * size);
  const bars = [];
  for (let t = start; t <= end; t += size) bars.push({ start: t, total: 0 });
  for (const [t, total] of points) bars[Math.floor((t - start) / size)].total += total;
  return { size, bars };
}

function plural(n) {
  return `${n} log ${n === 1 ? "entry" : "entries"}`;
}

export function LogsChart({ items, loading }) {
  const { size, bars } = buckets(items || []);
  if (!bars.length) {
    return html`<div class="logs-chart card"><p class="muted">${loading ? "Loading…" : "No log entries to chart."}</p></div>`;
  }
  const total = bars.reduce((sum, b) => sum + b.total, 0);
  const max = Math.max(...bars.map((b) => b.total));
  const from = formatDate(new Date(bars[0].start).toISOString());
  const to = formatDate(new Date(bars[bars.length - 1].start + size).toISOString());
  const summary = `${plural(total)} between ${from} and ${to}`;
  // The bars are 1 unit wide in a box stretched to the chart's size; the gap keeps them apart.
  return html`<figure class="logs-chart card" aria-busy=${loading ? "true" : "false"}>
    <figcaption>${plural(total)}, ${size === HOUR ? "per hour" : "per day"} (highest: ${max})</figcaption>
    <svg viewBox=${`0 0 ${bars.length} 100`} preserveAspectRatio="none" role="img" aria-label=${summary}>
      ${bars.map((b, i) => b.total ? html`<rect key=${b.start} x=${i + 0.1} width="0.8"
          y=${100 - Math.max(2, (b.total / max) * 100)} height=${Math.max(2, (b.total / max) * 100)}>
          <title>${`${formatDate(new Date(b.start).toISOString())}: ${b.total}`}</title>
        </rect>` : null)}
    </svg>
    <div class="logs-chart-axis" aria-hidden="true"><span>${from}</span><span>${to}</span></div>
  </figure>`;
}

// Histograms of time columns (seconds since 1970-01-01 UTC): bins at a calendar step in UTC (so
// many seconds, minutes, hours, days, weeks, months or years) chosen from the column's range so
// that there are about as many bins as the other histograms have, the fine calendar edges a
// brush index snaps a brush to, the axis ticks and their texts for the step, and the time axis of
// a chart without bins (a scatter plot's) over the values it shows.
//
// A bin is [t, next t): its edge sent to the server (by_points, where bin k holds
// e[k-1] < v <= e[k]) is the largest double below the next boundary, so that the server counts
// each bin as a filter v >= t and v < next t does; the first bin's rule (every v <= e[0]) then
// holds the rows from the first boundary on, since that is at or below the column's minimum.
import {below, HISTOGRAM_BINS} from './state.js';
import {d3} from './vendor.js';

const SECOND = 1;
const MINUTE = 60;
const HOUR = 3600;
const DAY = 86400;
const WEEK = 7 * DAY;
const MONTH = 30.44 * DAY;
const YEAR = 365.25 * DAY;

// The calendar steps, finest first: a name (kept in the view's state), about how many seconds,
// and how it is said on an axis ('second', 'minute', 'day', 'month', 'year').
const STEPS = [
    ['1s', SECOND, 'second'], ['5s', 5 * SECOND, 'second'], ['15s', 15 * SECOND, 'second'],
    ['30s', 30 * SECOND, 'second'], ['1m', MINUTE, 'minute'], ['5m', 5 * MINUTE, 'minute'],
    ['15m', 15 * MINUTE, 'minute'], ['30m', 30 * MINUTE, 'minute'], ['1h', HOUR, 'minute'],
    ['3h', 3 * HOUR, 'minute'], ['6h', 6 * HOUR, 'minute'], ['12h', 12 * HOUR, 'minute'],
    ['1d', DAY, 'day'], ['2d', 2 * DAY, 'day'], ['1w', WEEK, 'day'], ['1mo', MONTH, 'month'],
    ['3mo', 3 * MONTH, 'month'], ['1y', YEAR, 'year'], ['2y', 2 * YEAR, 'year'],
    ['5y', 5 * YEAR, 'year'], ['10y', 10 * YEAR, 'year'], ['25y', 25 * YEAR, 'year'],
    ['50y', 50 * YEAR, 'year'], ['100y', 100 * YEAR, 'year'], ['250y', 250 * YEAR, 'year'],
    ['500y', 500 * YEAR, 'year'], ['1000y', 1000 * YEAR, 'year'],
].map(([name, seconds, says]) => ({name, seconds, says}));

// The d3 interval of a step's name.
function interval(name) {
    const m = /^([0-9]+)(s|m|h|d|w|mo|y)$/.exec(name);
    const k = Number(m[1]);
    const base = {
        s: d3.utcSecond,
        m: d3.utcMinute,
        h: d3.utcHour,
        d: d3.utcDay,
        w: d3.utcMonday,
        mo: d3.utcMonth,
        y: d3.utcYear
    }[m[2]];
    return k === 1 ? base : base.every(k);
}

// The finest step a column's texts can tell apart: days for dates, minutes or seconds else.
function finest(form) {
    if (form?.time_of_day === 'none') return DAY;
    if (form?.time_of_day === 'minutes') return MINUTE;
    return SECOND;
}

// The boundaries (seconds) of the bins of step `name` that cover [min, max]: the first at or
// below min, the last above max.
function boundaries(name, min, max) {
    const step = interval(name);
    const first = step.floor(new Date(min * 1000));
    const end = step.offset(step.floor(new Date(max * 1000)), 1);
    return [...step.range(first, end), end].map((d) => d.getTime() / 1000);
}

// The bins of a time column whose values span [min, max], its texts of `form`: {edges (sent to
// the server), domain, times (the boundaries, one more than the bins), step (a name)}.
export function timeBins(min, max, form) {
    const span = Math.max(max - min, 0);
    const usable = STEPS.filter((s) => s.seconds >= finest(form));
    // The step whose number of bins is nearest HISTOGRAM_BINS (by ratio), the coarser of two.
    let best = usable[0];
    let bestTimes = null;
    let bestDistance = Infinity;
    for (const step of usable) {
        const about = span / step.seconds;
        if (about > HISTOGRAM_BINS * 8) continue;  // far too many: no need to make them
        if (about < HISTOGRAM_BINS / 8 && bestTimes) break;
        const times = boundaries(step.name, min, max);
        const distance = Math.abs(Math.log((times.length - 1) / HISTOGRAM_BINS));
        if (distance <= bestDistance) {
            best = step;
            bestTimes = times;
            bestDistance = distance;
        }
    }
    const times = bestTimes || boundaries(best.name, min, max);
    return {
        edges: times.slice(1).map(below),
        domain: [times[0], times[times.length - 1]],
        times,
        step: best.name,
    };
}

// The fine edges a brush index of a time chart snaps to: the boundaries of the finest step (no
// finer than its texts of `form` tell apart) that makes no more than `bins` fine bins over the
// chart's domain, at least the chart's own step; null without a range.
export function timeFineEdges(chart, bins, form) {
    const [d0, d1] = chart.domain;
    if (!(Number.isFinite(d0) && Number.isFinite(d1) && d1 > d0)) return null;
    const own = STEPS.findIndex((s) => s.name === chart.step);
    if (own < 0) return null;
    let chosen = null;
    for (let i = own; i >= 0 && STEPS[i].seconds >= finest(form); --i) {
        if ((d1 - d0) / STEPS[i].seconds > bins * 1.5) break;
        const times = boundaries(STEPS[i].name, d0, below(d1));
        if (times.length - 1 > bins && chosen) break;
        chosen = times;
    }
    return chosen;
}

// The ticks of a time chart `width` pixels wide (seconds): the boundaries inside its domain of
// the finest step, at least the chart's own, that gives no more ticks than fit (one every
// `spacing` pixels); and their texts for the chart's step: a date at midnight, else the time of
// day; months YYYY-MM, years YYYY.
export function timeTicks(chart, width, spacing = 85) {
    const [d0, d1] = chart.domain;
    const fit = Math.max(2, Math.floor(width / spacing));
    const own = Math.max(0, STEPS.findIndex((s) => s.name === chart.step));
    let ticks = [d0, d1];
    let finer = null;  // the boundaries of the last step that gave too many
    for (let i = own; i < STEPS.length; ++i) {
        if ((d1 - d0) / STEPS[i].seconds > fit * 8) continue;
        const inside = boundaries(STEPS[i].name, d0, d1).filter((t) => t >= d0 && t <= d1);
        if (inside.length <= fit) {
            // Too few to read a scale from: every k-th of the finer step instead.
            const k = finer ? Math.ceil(finer.length / fit) : 1;
            ticks = inside.length >= 2 || !finer ? inside : finer.filter((_, j) => j % k === 0);
            break;
        }
        finer = inside;
    }
    const says = STEPS[own].says;
    const date = d3.utcFormat('%Y-%m-%d');
    const format = {
        year: d3.utcFormat('%Y'),
        month: d3.utcFormat('%Y-%m'),
        day: date,
        minute: (d) => (d3.utcDay(d) < d ? d3.utcFormat('%H:%M')(d) : date(d)),
        second: (d) => (d3.utcDay(d) < d ? d3.utcFormat('%H:%M:%S')(d) : date(d)),
    }[says];
    return {ticks, format: (seconds) => format(new Date(seconds * 1000))};
}

// The time axis of a chart without bins whose values (seconds) span [min, max], `length` pixels
// long, of a column whose texts have `form`: {domain, ticks, format}, on the step the column's
// histogram would have over that span.
export function timeAxis(min, max, length, form, spacing = 85) {
    const domain = [min, max];
    return {domain, ...timeTicks({domain, step: timeBins(min, max, form).step}, length, spacing)};
}

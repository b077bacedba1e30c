// Texts of time columns (seconds since 1970-01-01 UTC): a value written in the form its column's
// texts had, as dm_kcf export writes it (the date, a time of day to minutes, seconds or fraction
// digits after "T" or a space, then the zone as written: nothing, "Z", or an offset, the local time
// of that offset followed by it), a value in UTC as short as it can be said, for labels, and the
// seconds of a time text a user typed (the texts import takes). No imports: the browser tests load
// it in Node too.
const DAY = 86400;

const pad = (n, width) => String(n).padStart(width, '0');

// The offset of a zone ("", "Z", "+09:00", "-0330") in seconds east of UTC, or null.
export function zoneOffset(zone) {
    if (!zone || zone === 'Z') return 0;
    const m = /^([+-])([0-9]{2}):?([0-9]{2})$/.exec(zone);
    if (!m) return null;
    const magnitude = Number(m[2]) * 3600 + Number(m[3]) * 60;
    return m[1] === '-' ? -magnitude : magnitude;
}

// |x| rounded to `digits` decimals, half to even on the exact value of the double (as printf
// rounds), in units of 10^-digits.
function roundedUnits(x, digits) {
    // toFixed(100) is the exact decimal expansion of every double of a time (|x| >= 2^-46 s) and
    // of the others close enough to tell any tie.
    const [integral, fraction] = Math.abs(x).toFixed(100).split('.');
    const kept = BigInt(integral + fraction.slice(0, digits));
    const rest = fraction.slice(digits);
    const half = '5'.padEnd(rest.length, '0');
    if (rest > half || (rest === half && kept % 2n === 1n)) return kept + 1n;
    return kept;
}

const floorDiv = (a, b) => {
    const q = a / b;
    return a % b !== 0n && (a < 0n) !== (b < 0n) ? q - 1n : q;
};

// The date and time of day of whole `seconds` (UTC), or null outside years 0000..9999.
function civil(seconds) {
    const days = Math.floor(seconds / DAY);
    const date = new Date(days * DAY * 1000);
    const year = date.getUTCFullYear();
    if (year < 0 || year > 9999) return null;
    const inDay = seconds - days * DAY;
    return {
        date: `${pad(year, 4)}-${pad(date.getUTCMonth() + 1, 2)}-${pad(date.getUTCDate(), 2)}`,
        hours: Math.floor(inDay / 3600),
        minutes: Math.floor(inDay / 60) % 60,
        seconds: inDay % 60,
    };
}

// `seconds` written in `form` ({time_of_day, fraction_digits, separator, zone}), or null when
// export could not write it (not finite, outside years 0000..9999 in that zone, a bad zone).
export function formatTime(seconds, form) {
    if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return null;
    const offset = zoneOffset(form.zone);
    if (offset === null) return null;
    const digits = form.time_of_day === 'seconds' ? Math.max(0, form.fraction_digits || 0) : 0;
    const scale = 10n ** BigInt(digits);
    let units = roundedUnits(seconds, digits);
    if (seconds < 0) units = -units;
    const whole = floorDiv(units, scale);
    const fraction = units - whole * scale;
    const local = civil(Number(whole) + offset);
    if (!local) return null;
    if (form.time_of_day !== 'minutes' && form.time_of_day !== 'seconds') return local.date;
    let text = `${local.date}${form.separator === ' ' ? ' ' : 'T'}${pad(local.hours, 2)}:${
        pad(local.minutes, 2)}`;
    if (form.time_of_day === 'seconds') {
        text += `:${pad(local.seconds, 2)}`;
        if (digits > 0) text += `.${fraction.toString().padStart(digits, '0')}`;
    }
    return text + (form.zone || '');
}

// `seconds` in UTC with no more than it needs: "2001-01-02" at midnight, else to the minute, the
// second or the millisecond ("2001-01-02 10:30", "2001-01-02 10:30:15.250").
export function formatUtc(seconds) {
    if (!Number.isFinite(seconds)) return String(seconds);
    const ms = Math.round(seconds * 1000);
    const whole = Math.floor(ms / 1000);
    const local = civil(whole);
    if (!local) return String(seconds);
    const rest = ms - whole * 1000;
    if (whole % DAY === 0 && rest === 0) return local.date;
    let text = `${local.date} ${pad(local.hours, 2)}:${pad(local.minutes, 2)}`;
    if (local.seconds || rest) text += `:${pad(local.seconds, 2)}`;
    if (rest) text += `.${pad(rest, 3)}`;
    return text;
}

// `seconds` as formatUtc writes it, saying that it is UTC: "2001-01-02 10:30 UTC".
export const utcLabel = (seconds) => `${formatUtc(seconds)} UTC`;

const DAYS_IN_MONTH = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];
const leap = (year) => (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;

// The days from 1970-01-01 to a date of years 0000..9999 (proleptic Gregorian calendar).
function daysFromCivil(year, month, day) {
    const date = new Date(0);
    date.setUTCFullYear(year, month - 1, day);
    return Math.round(date.getTime() / (DAY * 1000));
}

const TIME_TEXT = new RegExp([
    '^([0-9]{4})-([0-9]{2})-([0-9]{2})',                                 // the date,
    '(?:[T ]([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:\\.([0-9]{1,9}))?)?',  // a time of day
    '(Z|[+-][0-9]{2}:?[0-9]{2})?)?$',                                    // and its zone
].join(''));

// The seconds since 1970-01-01 UTC of a time text as dm_kcf import reads one: a date YYYY-MM-DD,
// optionally "T" or a space and hh:mm, hh:mm:ss or hh:mm:ss.f (1 to 9 digits), then optionally
// "Z" or an offset (+hh:mm, -hh:mm, +hhmm, -hhmm); UTC unless an offset is given. A fraction is
// the double nearest to the decimal value. Blanks around the text and a lower-case "t" or "z" are
// taken too. Null for any other text.
export function parseTime(input) {
    const text = String(input).trim().replace(/^(.{10})t/, '$1T').replace(/z$/, 'Z');
    const m = TIME_TEXT.exec(text);
    if (!m) return null;
    const [year, month, day] = [m[1], m[2], m[3]].map(Number);
    const [hours, minutes, secs] = [m[4], m[5], m[6]].map((v) => Number(v || 0));
    const days = month === 2 && leap(year) ? 29 : DAYS_IN_MONTH[month - 1];
    if (month < 1 || month > 12 || day < 1 || day > days) return null;
    if (hours > 23 || minutes > 59 || secs > 59) return null;
    const zone = m[8] || '';
    if (zone.length > 1 && (Number(zone.slice(1, 3)) > 23 || Number(zone.slice(-2)) > 59)) {
        return null;
    }
    const offset = zoneOffset(zone);
    const whole =
        daysFromCivil(year, month, day) * DAY + hours * 3600 + minutes * 60 + secs - offset;
    const fraction = m[7] ? BigInt(m[7]) : 0n;
    if (fraction === 0n) return whole;
    // The decimal text of whole + fraction, read as the double nearest to it.
    const digits = m[7].length;
    const scale = 10n ** BigInt(digits);
    if (whole >= 0) return Number(`${whole}.${m[7]}`);
    return Number(`-${-whole - 1}.${(scale - fraction).toString().padStart(digits, '0')}`);
}

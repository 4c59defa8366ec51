// The panel's page: one card per unit, kept up to date from the tool's
// event stream (/api/events); every click is a request to the JSON API,
// whose outcome comes back through the stream as well.
'use strict';

(function () {
  const TITLES = {
    dio: 'digital I/O unit',
    '5x60': '5x60 two-input/one-output unit',
    ai: '5308 analog input unit',
    ao: '5204 analog output unit',
    link: 'clocked link unit',
  };
  const COLORS = ['#1f77b4', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e', '#8c564b', '#e377c2', '#17becf'];
  const cards = new Map();  // unit id -> card
  // What the tool says of itself (/api/info): among others the kinds of
  // unit and the analog input unit's settings with their values.
  let info = { wait_ms: 5000, kinds: [], ai_settings: { settings: [], cyclic_max: 15 } };

  // ------------------------------------------------------------ helpers
  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (key === 'class') node.className = value;
      else if (key === 'text') node.textContent = value;
      else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
      else if (key.startsWith('data-')) node.setAttribute(key, value);
      else node[key] = value;
    }
    for (const child of children) if (child !== null && child !== undefined) node.append(child);
    return node;
  }
  const hex = (v, digits) => '0x' + v.toString(16).toUpperCase().padStart(digits, '0');
  // " = 1.234 V" for a channel that the lab file gives a scale, else "".
  const scaledText = (v, i) => (v.scaled && v.scaled[i] !== null
    ? ` = ${Number(v.scaled[i].toPrecision(6))}${v.units[i] ? ' ' + v.units[i] : ''}` : '');
  const clock = (ms) => new Date(ms).toLocaleTimeString();
  const seconds = (ms) => (ms % 1000 ? (ms / 1000).toFixed(1) : ms / 1000) + ' s';
  // The cause the tool saw (a refused connection) says more than the
  // code's meaning.
  const statusText = (s) => `${s.word} (${s.code}): ${s.cause || s.meaning}` + (s.call ? ` [${s.call}]` : '');

  async function api(method, path, body) {
    const options = { method, headers: {} };
    if (body !== undefined) {
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(body);
    }
    const response = await fetch(path, options);
    let reply = {};
    try { reply = await response.json(); } catch (e) { reply = { error: response.statusText }; }
    if (!response.ok) throw new Error(reply.error || response.statusText);
    return reply;
  }

  let messageTimer = 0;
  function say(text, bad) {
    const box = document.getElementById('message');
    box.textContent = text;
    box.hidden = false;
    box.classList.toggle('bad', !!bad);
    clearTimeout(messageTimer);
    messageTimer = setTimeout(() => { box.hidden = true; }, 6000);
  }
  // A request from a card: a refusal is shown on the card itself.
  function act(card, method, path, body) {
    return api(method, path, body).catch((e) => {
      card.refusal.textContent = e.message;
      card.refusal.hidden = false;
    });
  }

  function lamp(label) {
    const light = el('span', { class: 'lamp', 'data-on': 'unknown' });
    const value = el('span', { class: 'value', text: '–' });
    return { node: el('div', { class: 'io' }, light, el('span', { class: 'label', text: label }), value), light, value };
  }
  function setLamp(l, on, text) {
    l.light.dataset.on = on === null ? 'unknown' : on ? '1' : '0';
    l.value.textContent = text;
  }
  function switcher(label, onclick) {
    const button = el('button', { type: 'button', class: 'switch', 'data-on': 'unknown', onclick, text: 'off' });
    button.setAttribute('role', 'switch');
    return { node: el('div', { class: 'io' }, button, el('span', { class: 'label', text: label })), button };
  }
  function setSwitch(s, value) {
    s.button.dataset.on = value === null ? 'unknown' : value ? '1' : '0';
    s.button.setAttribute('aria-checked', value ? 'true' : 'false');
    s.button.textContent = value === null ? '?' : value ? 'on' : 'off';
    s.button.disabled = false;
  }
  function outputSwitch(card) {
    const s = switcher('output', () => {
      const now = card.unit.values.output;
      s.button.disabled = true;
      act(card, 'POST', `/api/units/${card.id}/do`, { value: now ? 0 : 1 }).finally(() => { s.button.disabled = false; });
    });
    return s;
  }
  function numberInput(min, max, value, size) {
    return el('input', { type: 'number', min, max, step: 1, value, size: size || 6, required: true });
  }
  // A field that starts empty (nothing is sent from it until it holds a
  // number) and takes the unit's value until the user types in it.
  function valueField(min, max, size) {
    const input = numberInput(min, max, '', size);
    input.placeholder = '–';
    input.dataset.touched = '';
    input.addEventListener('input', () => { input.dataset.touched = '1'; });
    return input;
  }
  const fieldValue = (input) => (input.value === '' || !input.checkValidity() ? null : Number(input.value));

  // ------------------------------------------------------------ the cards
  function makeCard(unit) {
    const card = { id: unit.id, kind: unit.kind, unit };
    const title = el('h2', { text: unit.name || TITLES[unit.kind] || unit.kind });
    const remove = el('button', {
      type: 'button', class: 'remove', title: 'remove this card', text: '×',
      onclick: () => act(card, 'DELETE', `/api/units/${card.id}`),
    });
    card.firmware = el('div', { class: 'firmware' });
    card.body = el('div', { class: 'body' });
    card.health = el('div', { class: 'health' });
    card.refusal = el('div', { class: 'refusal', hidden: true });
    card.action = el('div', { class: 'action' });
    card.updated = el('div', { class: 'updated' });
    // Shown while what the card holds is not current: the feed is lost, or
    // the unit stopped answering.
    card.stale = el('div', { class: 'stale-note', hidden: true });
    card.retry = el('button', {
      type: 'button', class: 'link', text: 'try now',
      onclick: () => act(card, 'POST', `/api/units/${card.id}/retry`, {}),
    });
    card.node = el('article', { class: 'card', 'data-id': unit.id, 'data-kind': unit.kind },
      el('header', {}, title, remove),
      el('div', { class: 'sub' }, el('span', { class: 'kind', text: TITLES[unit.kind] || unit.kind }),
        el('span', { class: 'host', text: unit.host })),
      card.stale, card.firmware, card.body, card.health, card.refusal, card.action, card.updated);
    BUILD[unit.kind](card);
    document.getElementById('cards').append(card.node);
    cards.set(unit.id, card);
    return card;
  }

  const BUILD = {
    dio(card) {
      card.input = lamp('input');
      card.output = outputSwitch(card);
      card.body.append(card.input.node, card.output.node);
    },
    '5x60'(card) {
      card.inputs = [lamp('input 1'), lamp('input 2')];
      card.output = outputSwitch(card);
      card.body.append(card.inputs[0].node, card.inputs[1].node, card.output.node);
    },
    ao(card) {
      card.channels = [];
      const table = el('table', { class: 'channels' },
        el('thead', {}, el('tr', {}, el('th', { text: 'channel' }), el('th', { text: 'value' }), el('th'),
          el('th', { text: 'read back' }))));
      const body = el('tbody');
      for (let ch = 1; ch <= 4; ch++) {
        // The field starts at the read-back: "set" beside it changes nothing
        // until a new value is typed.
        const input = valueField(-2048, 4095);
        const back = el('td', { class: 'readback', text: '–' });
        const set = el('button', {
          type: 'button', text: 'set',
          onclick: () => {
            const value = fieldValue(input);
            if (value === null) {
              card.refusal.textContent = `channel ${ch}: give a code from -2048 to 4095`;
              card.refusal.hidden = false;
              return;
            }
            act(card, 'POST', `/api/units/${card.id}/ao`, { channel: ch, value });
          },
        });
        body.append(el('tr', { 'data-channel': ch }, el('td', { text: 'ch' + ch }), el('td', {}, input), el('td', {}, set), back));
        card.channels.push({ input, back });
      }
      table.append(body);
      card.body.append(table, el('p', { class: 'note', text: 'codes -2048 to 4095 (12 bits); read back as the unit sends them' }));
    },
    link(card) {
      card.inBits = el('span', { class: 'bits' });
      card.inValue = el('span', { class: 'value', text: '–' });
      card.typeCode = el('span', { class: 'value', text: '–' });
      card.outValue = el('span', { class: 'value', text: '–' });
      const pattern = numberInput(0, 127, '', 4);
      pattern.placeholder = '0-127';
      card.body.append(
        el('div', { class: 'io' }, el('span', { class: 'label', text: 'input pattern' }), card.inBits, card.inValue),
        el('div', { class: 'io' }, el('span', { class: 'label', text: 'type code' }), card.typeCode),
        el('form', {
          class: 'io', onsubmit: (e) => {
            e.preventDefault();
            act(card, 'POST', `/api/units/${card.id}/link-output`, { value: Number(pattern.value) });
          },
        }, el('span', { class: 'label', text: 'output pattern' }), pattern, el('button', { type: 'submit', text: 'clock out' }),
          el('span', { class: 'note', text: 'last out' }), card.outValue));
    },
    ai(card) {
      card.rows = [];
      card.lastT = 0;
      card.plotBox = el('div', { class: 'plot' }, el('p', { class: 'note', text: 'no readings yet' }));
      card.latest = el('div', { class: 'latest' });
      card.checks = [];
      const pick = el('div', { class: 'pick' });
      for (let ch = 1; ch <= 8; ch++) {
        const box = el('input', { type: 'checkbox', onchange: () => acquisition(card) });
        card.checks.push(box);
        pick.append(el('label', { style: `color:${COLORS[ch - 1]}` }, box, 'ch' + ch));
      }
      card.period = el('select', { onchange: () => acquisition(card) },
        ...[100, 200, 500, 1000, 2000, 5000, 10000].map((ms) => el('option', { value: ms, text: 'every ' + seconds(ms) })));
      card.keep = el('select', { onchange: () => acquisition(card) },
        ...[1, 5, 10, 30, 60, 120].map((m) => el('option', { value: m, text: `keep ${m} min` })));
      card.pause = el('button', {
        type: 'button', text: 'pause',
        onclick: () => acquisition(card, { paused: !card.unit.values.acquisition.paused }),
      });
      card.csv = el('a', { class: 'button', text: 'CSV', title: 'what was recorded, as CSV' });
      card.body.append(card.plotBox, card.latest, pick,
        el('div', { class: 'controls' }, card.period, card.keep, card.pause, card.csv));
      card.body.append(settingsForm(card));
      backfill(card);
    },
  };

  function settingsForm(card) {
    const fields = {};
    // The settings as the tool gives them: a choice for the coding and the
    // range, a number for the others.
    const CHOICES = { coding: ['two\'s complement', 'offset binary'] };
    const settings = info.ai_settings.settings;
    for (const s of settings) {
      if (s.key === 'coding' || s.key === 'range') {
        const values = [];
        for (let v = s.min; v <= s.max; ++v) values.push(v);
        fields[s.key] = el('select', {}, el('option', { value: '', text: '–' }),
          ...values.map((v) => el('option', { value: v, text: CHOICES[s.key] ? CHOICES[s.key][v] : v })));
      } else {
        fields[s.key] = numberInput(s.min, s.max, '', 4);
      }
    }
    fields.cyclic0 = numberInput(0, info.ai_settings.cyclic_max, '', 3);
    fields.cyclic1 = numberInput(0, info.ai_settings.cyclic_max, '', 3);
    for (const f of Object.values(fields)) f.required = false;
    card.settings = fields;
    const row = (label, ...inputs) => el('label', {}, el('span', { text: label }), ...inputs);
    const form = el('form', {
      class: 'settings', onsubmit: (e) => {
        e.preventDefault();
        const body = {};
        for (const { key } of settings)
          if (fields[key].value !== '') body[key] = Number(fields[key].value);
        if (fields.cyclic0.value !== '' || fields.cyclic1.value !== '')
          body.cyclic = [Number(fields.cyclic0.value || 0), Number(fields.cyclic1.value || 0)];
        if (Object.keys(body).length === 0) return;
        act(card, 'POST', `/api/units/${card.id}/ai-settings`, body);
      },
    },
    ...settings.map((s) => row(s.key.replace('_', ' '), fields[s.key])), row('cyclic', fields.cyclic0, fields.cyclic1),
    el('button', { type: 'submit', text: 'send settings' }));
    card.settingsNow = el('p', { class: 'note' });
    return el('details', { class: 'settings-box' }, el('summary', { text: 'settings' }), form, card.settingsNow);
  }

  function acquisition(card, extra) {
    const body = Object.assign({
      channels: card.checks.map((b, i) => (b.checked ? i + 1 : 0)).filter((c) => c),
      period_ms: Number(card.period.value),
      keep_minutes: Number(card.keep.value),
    }, extra || {});
    if (body.channels.length === 0) {
      card.checks[0].checked = true;
      body.channels = [1];
    }
    act(card, 'POST', `/api/units/${card.id}/acquisition`, body);
  }

  const plotRow = (t, values) => [new Date(t), ...(values || new Array(8).fill(null))];

  // Only the last minutes chosen on the card are kept.
  function trim(card) {
    const keep = (card.unit.values.acquisition.keep_minutes || 10) * 60000;
    let drop = 0;
    while (drop < card.rows.length && card.rows[drop][0].getTime() < card.lastT - keep) drop++;
    if (drop) card.rows.splice(0, drop);
    card.node.dataset.points = card.rows.length;
  }

  // A live sample: after the last one shown.
  function addRow(card, t, values) {
    if (t <= card.lastT) return;
    card.lastT = t;
    card.rows.push(plotRow(t, values));
    trim(card);
  }

  // What the panel recorded, merged with what came live meanwhile: when the
  // card appears, and after the feed was lost for a while.
  function backfill(card) {
    api('GET', `/api/units/${card.id}/samples`).then((reply) => {
      const known = new Set(card.rows.map((r) => r[0].getTime()));
      const older = reply.samples.filter((r) => !known.has(r[0])).map((r) => plotRow(r[0], r[1] < 0 ? null : r.slice(2)));
      card.rows = older.concat(card.rows).sort((a, b) => a[0] - b[0]);
      if (card.rows.length) card.lastT = Math.max(card.lastT, card.rows[card.rows.length - 1][0].getTime());
      trim(card);
      drawSoon(card);
    }).catch(() => {});
  }

  // Redrawn at most four times a second, however fast the readings come.
  function drawSoon(card) {
    if (card.drawPending) return;
    card.drawPending = true;
    const wait = Math.max(0, 250 - (Date.now() - (card.drawnAt || 0)));
    setTimeout(() => {
      card.drawPending = false;
      card.drawnAt = Date.now();
      if (card.rows.length === 0) return;
      const visibility = card.checks.map((b) => b.checked);
      if (!card.graph) {
        card.plotBox.textContent = '';
        card.graph = new Dygraph(card.plotBox, card.rows, {
          labels: ['time', 'ch1', 'ch2', 'ch3', 'ch4', 'ch5', 'ch6', 'ch7', 'ch8'],
          colors: COLORS, visibility, legend: 'never', connectSeparatedPoints: false,
          axisLabelFontSize: 11, height: 190, ylabel: 'reading', labelsKMB: true,
        });
      } else {
        card.graph.updateOptions({ file: card.rows, visibility });
      }
    }, wait);
  }

  function update(card, u) {
    card.unit = u;
    const n = card.node;
    n.dataset.health = u.health;
    card.firmware.textContent = u.firmware === null ? 'firmware: –' : `firmware: "${u.firmware}"`;
    // Health: a failure as word, number and meaning, and what it costs.
    card.health.textContent = '';
    if (u.status) {
      const silent = u.health === 'silent';
      card.health.append(
        el('strong', { text: (silent ? 'not answering' : 'failing') + ` since ${clock(u.failed_since)}` }),
        el('div', { class: 'status', text: statusText(u.status) }),
        el('div', { class: 'backoff', text: `tried again every ${seconds(u.retry_ms)} (next at ${clock(u.next_try)}, ` +
          `${u.tries} tr${u.tries === 1 ? 'y' : 'ies'} so far); each try can hold the other cards up to ` +
          `${seconds(u.wait_ms)}, one wait of the library` }),
        card.retry);
    } else if (u.health === 'waiting') {
      card.health.append(el('span', { text: 'waiting for the first reading' }));
    }
    if (u.last_action) {
      const a = u.last_action;
      card.action.textContent = `${clock(a.t)} ${a.what}: ` + (a.ok ? 'ok' : statusText(a.status));
      card.action.classList.toggle('bad', !a.ok);
    }
    if (u.last_action || u.health === 'ok') card.refusal.hidden = true;
    card.updated.textContent = u.updated ? `updated ${clock(u.updated)} · ${u.polls} reading${u.polls === 1 ? '' : 's'}` +
      ` · every ${seconds(u.period_ms)}` : '';
    n.dataset.polls = u.polls;
    UPDATE[u.kind](card, u.values);
    showStale(card);
  }

  // What a card holds is not current while the feed is lost (every card),
  // or while its unit fails (its values are the last ones read): it is
  // dimmed and says since when.
  let feedLost = false;
  function showStale(card) {
    const u = card.unit;
    const failing = !!u.status;
    const stale = feedLost || failing;
    card.node.classList.toggle('stale', stale);
    card.node.classList.toggle('feed-lost', feedLost);
    const last = u.updated ? `last reading at ${clock(u.updated)}` : 'no reading yet';
    let text = '';
    if (feedLost) text = `not current: the panel's feed is lost · ${last}`;
    else if (failing && u.updated) text = `last known values, read at ${clock(u.updated)}`;
    card.stale.textContent = text;
    card.stale.hidden = !text;
  }
  function markFeed(lost) {
    feedLost = lost;
    document.body.dataset.feed = lost ? 'lost' : 'live';
    for (const card of cards.values()) showStale(card);
  }

  const UPDATE = {
    dio(card, v) {
      setLamp(card.input, v.input === null ? null : v.input !== 0, v.input === null ? '–' : hex(v.input, 2));
      setSwitch(card.output, v.output);
    },
    '5x60'(card, v) {
      for (let i = 0; i < 2; i++)
        setLamp(card.inputs[i], v.inputs === null ? null : v.inputs[i] === 1, v.inputs === null ? '–' : String(v.inputs[i]));
      setSwitch(card.output, v.output);
    },
    ao(card, v) {
      for (let i = 0; i < 4; i++) {
        const c = card.channels[i];
        c.back.textContent = v.readback === null ? '–' : `${v.readback[i]} (${hex(v.readback[i], 3)})${scaledText(v, i)}`;
        // Until the user types: the code the unit reads back (else the
        // value last set from here).
        if (!c.input.dataset.touched) {
          const shown = v.readback !== null ? v.readback[i] : v.set[i];
          if (shown !== null && shown !== undefined && c.input.value !== String(shown)) c.input.value = shown;
        }
      }
    },
    link(card, v) {
      card.inBits.textContent = '';
      for (let bit = 6; bit >= 0; bit--)
        card.inBits.append(el('span', { class: 'lamp small', 'data-on': v.input === null ? 'unknown' : (v.input >> bit) & 1 ? '1' : '0' }));
      card.inValue.textContent = v.input === null ? '–' : hex(v.input, 2);
      card.typeCode.textContent = v.type_code === null ? '–' : `${v.type_code} (${hex(v.type_code, 2)})`;
      card.outValue.textContent = v.output === null ? '–' : hex(v.output, 2);
    },
    ai(card, v) {
      const a = v.acquisition;
      // Written only when they differ: a choice being made is left alone.
      card.checks.forEach((b, i) => { if (b.checked !== a.channels.includes(i + 1)) b.checked = !b.checked; });
      if (Number(card.period.value) !== a.period_ms) card.period.value = a.period_ms;
      if (Number(card.keep.value) !== a.keep_minutes) card.keep.value = a.keep_minutes;
      card.pause.textContent = a.paused ? 'resume' : 'pause';
      card.node.dataset.paused = a.paused;
      card.csv.href = `/api/units/${card.id}/samples.csv?channels=${a.channels.join(',')}`;
      card.csv.download = `ai-${card.unit.host}.csv`;
      card.latest.textContent = '';
      if (v.last)
        for (const ch of a.channels)
          card.latest.append(el('span', { style: `color:${COLORS[ch - 1]}`, text: `ch${ch} ${v.last[ch - 1]}${scaledText(v, ch - 1)}` }));
      const s = v.settings;
      const known = Object.entries(s).filter(([, x]) => x !== null)
        .map(([k, x]) => `${k.replace('_', ' ')} ${Array.isArray(x) ? x.join('/') : x}`);
      card.settingsNow.textContent = (known.length ? 'set from this panel: ' + known.join(', ') : 'nothing set from this panel yet') +
        ` · read as ${v.coding}`;
      if (card.graph) drawSoon(card);
    },
  };

  function upsert(unit) {
    const card = cards.get(unit.id) || makeCard(unit);
    update(card, unit);
    document.getElementById('empty').hidden = cards.size > 0;
  }
  function removeCard(id) {
    const card = cards.get(id);
    if (!card) return;
    card.node.remove();
    cards.delete(id);
    document.getElementById('empty').hidden = cards.size > 0;
  }

  // ------------------------------------------------------------ scanning
  function showScan(scan) {
    const box = document.getElementById('scan');
    const button = document.getElementById('scan-button');
    if (!scan || scan.job === undefined) return;
    button.disabled = !!scan.running;
    button.textContent = scan.running ? 'scanning…' : 'scan';
    if (scan.running) return;
    box.hidden = false;
    const rows = document.getElementById('scan-rows');
    rows.textContent = '';
    const shown = new Map([...cards.values()].map((c) => [c.unit.host, c]));
    for (const found of scan.units) {
      // The kind proposed is the one qm5xxx info finds there.
      const kind = el('select', { 'aria-label': 'kind' },
        ...info.kinds.map((k) => el('option', { value: k, text: k, selected: k === found.kind })));
      const firmware = found.firmware !== undefined ? `"${found.firmware}"`
        : found.firmware_status ? `– (${found.firmware_status.word})` : '–';
      const what = el('td', { class: 'found-kind' }, kind);
      if (found.kind_note) what.append(el('div', { class: 'note', text: found.kind_note }));
      else if (!found.kind) what.append(el('div', { class: 'note', text: found.status ? statusText(found.status) : 'kind not found' }));
      const there = shown.get(found.address);
      const add = there
        ? el('span', { class: 'note', text: `shown (${there.unit.name || there.id})` })
        : el('button', {
          type: 'button', text: 'add',
          onclick: () => api('POST', '/api/units', { kind: kind.value, host: found.address })
            .then(() => say(`added ${kind.value} at ${found.address}`)).catch((e) => say(e.message, true)),
        });
      rows.append(el('tr', { 'data-address': found.address }, el('td', { class: 'mac', text: found.mac }),
        el('td', { text: found.address }), el('td', { text: found.network }),
        el('td', { class: 'firmware', text: firmware }), what, el('td', {}, add)));
    }
    const failed = scan.networks.filter((n) => n.status).map((n) => `${n.broadcast}: ${statusText(n.status)}`);
    document.getElementById('scan-note').textContent =
      `${scan.units.length} answered on ${scan.networks.length} network${scan.networks.length === 1 ? '' : 's'} ` +
      `(waiting ${seconds(scan.wait_ms)} on each). Each row proposes the kind that qm5xxx info finds there.` +
      (failed.length ? ' ' + failed.join('; ') : '');
  }

  // ------------------------------------------------------------ the feed
  function setConnection(state, text) {
    const c = document.getElementById('connection');
    c.dataset.state = state;
    c.textContent = text;
  }

  // Why the feed is gone: a panel that answers the token no more was
  // restarted (its new address has a new token); one that does not answer
  // at all has stopped, and the browser keeps trying.
  function diagnose(events) {
    fetch('/api/info').then((response) => {
      if (response.status === 401) {
        events.close();
        setConnection('restarted', 'the panel was restarted: open the new address it printed');
        document.getElementById('restarted').hidden = false;
      } else if (events.readyState === EventSource.CLOSED) {
        setTimeout(connect, 2000);  // the browser gave up: try again
      }
    }).catch(() => {
      if (events.readyState === EventSource.CLOSED) setTimeout(connect, 2000);
    });
  }

  function connect() {
    const events = new EventSource('/api/events');
    events.addEventListener('snapshot', (e) => {
      markFeed(false);
      const s = JSON.parse(e.data);
      const ids = new Set(s.units.map((u) => u.id));
      for (const id of [...cards.keys()]) if (!ids.has(id)) removeCard(id);
      for (const u of s.units) {
        const fresh = !cards.has(u.id);
        upsert(u);
        if (!fresh && cards.get(u.id).rows) backfill(cards.get(u.id));
      }
      showScan(s.scan);
      document.getElementById('empty').hidden = cards.size > 0;
    });
    events.addEventListener('unit', (e) => upsert(JSON.parse(e.data)));
    events.addEventListener('removed', (e) => removeCard(JSON.parse(e.data).id));
    events.addEventListener('sample', (e) => {
      const s = JSON.parse(e.data);
      const card = cards.get(s.id);
      if (!card || !card.rows) return;
      addRow(card, s.t, s.values);
      drawSoon(card);
    });
    events.addEventListener('scan', (e) => showScan(JSON.parse(e.data)));
    events.onopen = () => setConnection('live', 'live');
    // The browser reconnects by itself (a fresh snapshot follows); until
    // then every card says that it is not current.
    events.onerror = () => {
      setConnection('lost', 'connection lost, reconnecting');
      markFeed(true);
      diagnose(events);
    };
  }

  function start() {
    document.getElementById('add-form').addEventListener('submit', (e) => {
      e.preventDefault();
      const body = {
        kind: document.getElementById('add-kind').value,
        host: document.getElementById('add-host').value.trim(),
      };
      const name = document.getElementById('add-name').value.trim();
      if (name) body.name = name;
      api('POST', '/api/units', body).then(() => {
        document.getElementById('add-host').value = '';
        document.getElementById('add-name').value = '';
      }).catch((err) => say(err.message, true));
    });
    document.getElementById('scan-form').addEventListener('submit', (e) => {
      e.preventDefault();
      api('POST', '/api/scan', { wait_ms: Number(document.getElementById('scan-wait').value) })
        .catch((err) => say(err.message, true));
    });
    document.getElementById('scan-close').addEventListener('click', () => { document.getElementById('scan').hidden = true; });
    api('GET', '/api/info').then((i) => {
      info = i;
      document.getElementById('info').textContent =
        `qm5xxx ${i.tool} · library ${i.library} · listening on ${i.listen} · units are read every ` +
        `${seconds(i.poll_ms)} (analog inputs as chosen), up to ${i.workers} side by side; a unit that fails is tried again after ` +
        `${seconds(i.first_backoff_ms)}, then less and less often, up to every ${seconds(i.max_backoff_ms)}.`;
      document.getElementById('add-kind').append(
        ...i.kinds.map((k) => el('option', { value: k, text: (TITLES[k] || k).replace(/ unit$/, '') })));
    }).catch((e) => say(e.message, true)).then(connect);  // the cards are drawn with what it said
  }

  document.addEventListener('DOMContentLoaded', start);
})();

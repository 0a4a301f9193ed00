// The state and behaviour of one velka-client: the Alpine data of its shadow
// tree. The element passes attribute changes, options, "start" and "init" in
// as events on #velka-root; everything else happens here.

// In this order; each is mirrored into the state field of the same name.
export const observedAttributes = [
  'personalnumber',
  'lockpersonalnumber',
  'nohide',
  'noinput',
  'screen',
  'autostarttoken',
  'redirect',
  'url',
  'show',
  'backdrop',
];

const options = ['oncomplete', 'accept', 'oninit'];

// The members of an app event that the app screen shows.
const appEventFields = [
  'appState',
  'orderRef',
  'orderFlow',
  'userVisibleDataDecoded',
  'userVisibleDataHTML',
  // The common name of the relying party's client certificate.
  'lastClientName',
];

const jsonHeaders = { 'Content-Type': 'application/json' };

function isAbort(error) {
  return error instanceof DOMException && error.name === 'AbortError';
}

export function clientState() {
  return {
    // Observed attributes. An attribute that is not set is undefined (or null
    // once removed); flags such as nohide="" are set while not null.
    personalnumber: '',
    lockpersonalnumber: undefined,
    nohide: undefined,
    noinput: undefined,
    screen: 'login',
    autostarttoken: undefined,
    redirect: undefined,
    url: undefined,
    show: false,
    backdrop: undefined,

    // Options.
    oncomplete: undefined,
    accept: false,
    oninit: undefined,

    autoStartTokenTaken: false,
    appState: undefined,
    orderRef: undefined,
    orderFlow: undefined,
    userVisibleDataDecoded: undefined,
    userVisibleDataHTML: undefined,
    lastClientName: undefined,
    // The final value ("complete" or "cancel") on its way to the server.
    localSubState: undefined,
    // What the "done" screen tells: { flow, final, clientName } of the order
    // the tester finished last.
    outcome: undefined,
    // The server's text when it refused to finish the shown order.
    refusal: undefined,
    longPollingFetchInApp: undefined,
    longPollingFetchInLogin: undefined,
    bufferedEvents: [],
    eventsPaused: false,

    // One function for every "pagehide" registration, so that the window
    // keeps a single listener however often the screen changes.
    stopOnPageHide: undefined,

    setOption(key, value) {
      if (!options.includes(key)) {
        throw new Error(`unknown option: ${key}`);
      }
      this[key] = value;
    },

    changeAttribute(name, value) {
      if (!observedAttributes.includes(name)) {
        throw new Error(`unknown attribute: ${name}`);
      }
      if (name === 'personalnumber') {
        this.personalnumber = value ?? '';
      } else if (name === 'show') {
        this.show = value !== null;
      } else {
        this[name] = value;
      }
    },

    // The base of every request: the server that served the component's
    // script, or this page's own when the script was not found.
    serverUrl() {
      return new URL(this.url || window.location.href);
    },

    // Runs on the "init" event. (Alpine itself would call a method named
    // init when the tree starts, hence the other name.)
    async initApp() {
      if (this.oninit) {
        await this.oninit();
      }
      this.openLogin();
    },

    openLogin() {
      this.maybeStopLongPolling();
      // Its first screen check happens right here, before the screen changes
      // below: a login poll runs only when the login screen was showing.
      this.longPollInLogin().catch((error) => console.error('login poll ended:', error));
      this.stopPollingOnPageHide();
      this.screen = 'login';
    },

    async startApp() {
      this.maybeStopLongPolling();
      // A number the login poll saw bound is the order's already: a bind
      // would only be refused.
      if (this.autostarttoken && this.personalnumber && !this.autoStartTokenTaken) {
        console.log('binding order to personalnumber', this.autostarttoken, this.personalnumber);
        const response = await fetch(new URL('/bind', this.serverUrl()), {
          method: 'POST',
          headers: jsonHeaders,
          body: JSON.stringify({
            autoStartToken: this.autostarttoken,
            personalNumber: this.personalnumber,
          }),
        });
        const bound = await response.json();
        // 409: the order has a number already, and the app follows it there.
        if (response.status === 409 && bound.personalNumber !== this.personalnumber) {
          this.personalnumber = bound.personalNumber;
        }
      }
      if (!this.personalnumber) {
        this.openLogin();
        return;
      }
      const server = this.serverUrl();
      this.autoStartTokenTaken = false;
      this.screen = 'app';
      this.longPollInApp(server).catch((error) => console.error('app poll ended:', error));
      this.stopPollingOnPageHide();
    },

    stopPollingOnPageHide() {
      this.stopOnPageHide ??= () => this.maybeStopLongPolling();
      window.addEventListener('pagehide', this.stopOnPageHide);
    },

    async longPollInApp(server) {
      const address = new URL('/app-events-poll', server);
      address.searchParams.set('personalNumber', this.personalnumber);
      address.searchParams.set('fetchLast', 'personalNumber');
      address.searchParams.set('createApp', '');
      await this.longPoll('app', 'longPollingFetchInApp', address, (event) => {
        this.bufferedEvents.push(event);
        this.handleBufferedEvents();
        if (this.accept) {
          this.finalize().catch((error) => console.error('finalize failed:', error));
        }
      });
    },

    async longPollInLogin() {
      if (!this.autostarttoken) {
        return;
      }
      const address = new URL('/order-events-poll', this.serverUrl());
      address.searchParams.set('autoStartToken', this.autostarttoken);
      address.searchParams.set('fetchLast', 'autoStartToken');
      await this.longPoll('login', 'longPollingFetchInLogin', address, (event) => {
        if (event.autoStartToken !== this.autostarttoken) {
          return;
        }
        // Another client has bound the order: its number is taken.
        if (event.personalNumber) {
          this.autoStartTokenTaken = true;
          this.personalnumber = event.personalNumber;
        }
        if (event.state === 'complete') {
          this.closeApp();
          this.callOnComplete();
        }
      });
    },

    // The loop both polls share: one request at a time while `screen` shows,
    // its abort handle kept in this[handleName] so that a change of screen
    // cancels it; `from` follows each answer's nextFrom.
    async longPoll(screen, handleName, address, onEvent) {
      const controller = new AbortController();
      // Also true once a newer loop has replaced this one.
      const stopped = () => controller.signal.aborted || this.screen !== screen;
      try {
        while (!stopped()) {
          this[handleName] = controller;
          let answer;
          try {
            const response = await fetch(address, { signal: controller.signal });
            if (stopped()) {
              return;
            }
            answer = await response.json();
          } catch (error) {
            if (isAbort(error)) {
              return;
            }
            throw error;
          }
          if (stopped()) {
            return;
          }
          for (const event of answer.events ?? []) {
            if (stopped()) {
              return;
            }
            onEvent(event);
          }
          if (answer.nextFrom !== null && answer.nextFrom !== undefined) {
            address.searchParams.set('from', answer.nextFrom);
          }
        }
      } finally {
        // A newer loop may hold the handle by now; leave that one alone.
        if (this[handleName] === controller) {
          this[handleName] = undefined;
        }
      }
    },

    handleBufferedEvents() {
      if (this.eventsPaused) {
        return;
      }
      // The order that ended while the app showed it, as it was shown: its
      // idle event no longer names it.
      let ended;
      while (this.bufferedEvents.length > 0) {
        const event = this.bufferedEvents.shift();
        if (event.appState === 'idle' && this.appState === 'active') {
          ended = { orderRef: this.orderRef, flow: this.orderFlow, clientName: this.lastClientName };
        }
        for (const field of appEventFields) {
          this[field] = event[field];
        }
      }
      if (ended && this.oncomplete) {
        this.closeApp();
        this.callOnComplete();
        this.showEndedElsewhere(ended).catch((error) => console.error('order end unknown:', error));
      }
    },

    // An order that ended without this app's answer (the relying party
    // cancelled it, another client finished it, its time ran out): a dialog
    // that stays tells how, as the order's status stream says, which for an
    // ended order is its last message alone.
    async showEndedElsewhere(ended) {
      if (this.nohide == null || !ended.orderRef) {
        return;
      }
      const address = new URL('/status', this.serverUrl());
      address.searchParams.set('orderRef', ended.orderRef);
      const answer = await fetch(address);
      const text = answer.ok ? await answer.text() : '';
      const type = /"type":"(completed|failed)"/.exec(text)?.[1];
      if (!type || this.screen !== 'login') {
        return;
      }
      this.showOutcome({ ...ended, final: type === 'completed' ? 'complete' : 'ended' });
    },

    pauseEvents() {
      this.handleBufferedEvents();
      this.eventsPaused = true;
    },

    resumeEvents() {
      this.eventsPaused = false;
      this.handleBufferedEvents();
    },

    // Called at most once per setting: cleared before the call.
    callOnComplete() {
      const oncomplete = this.oncomplete;
      if (oncomplete) {
        this.oncomplete = undefined;
        oncomplete();
      }
    },

    // Sends the tester's answer for the shown order: "complete", or "cancel",
    // which the server turns into failed with userCancel. Also does nothing
    // while an answer is on its way: accept mode would otherwise send one
    // for every event of the same answer.
    async finalize(final = 'complete') {
      if (!this.orderRef || this.eventsPaused) {
        return;
      }
      // Taken before the events go on: the order's own idle event clears
      // what the app shows of it.
      const outcome = { flow: this.orderFlow, final, clientName: this.lastClientName };
      this.pauseEvents();
      this.localSubState = final;
      let refusal;
      try {
        const answer = await fetch(new URL('/finalize', this.serverUrl()), {
          method: 'POST',
          headers: jsonHeaders,
          body: JSON.stringify({ orderRef: this.orderRef, final }),
        });
        if (!answer.ok) {
          refusal = (await answer.text()).trim() || `status ${answer.status}`;
        }
      } catch (error) {
        // A lost answer must not leave the events paused: the app closes
        // all the same.
        console.error('finalize failed:', error);
      }
      if (refusal) {
        this.showRefusal(refusal);
        return;
      }
      this.resumeEvents();
      this.closeApp();
      this.showOutcome(outcome);
      this.callOnComplete();
      this.oninit = undefined;
    },

    // A dialog that stays (nohide) tells how the order ended, where it
    // would otherwise fall back to an empty login form; a page that goes on
    // to a redirect leaves it behind. Closing it opens the login form.
    showOutcome(outcome) {
      if (this.nohide == null) {
        return;
      }
      this.outcome = outcome;
      this.screen = 'done';
    },

    // The server did not finish the order (it was finished before, or is
    // gone): the app stays open and says so, shown even in accept mode,
    // which ends here.
    showRefusal(text) {
      this.refusal = text;
      this.localSubState = undefined;
      this.accept = false;
      this.show = true;
      this.resumeEvents();
    },

    closeApp() {
      this.autoStartTokenTaken = false;
      for (const field of appEventFields) {
        this[field] = undefined;
      }
      this.autostarttoken = undefined;
      this.redirect = undefined;
      if (this.nohide == null) {
        this.show = false;
      }
      this.accept = false;
      this.localSubState = undefined;
      this.refusal = undefined;
      this.outcome = undefined;
      this.maybeStopLongPolling();
      this.openLogin();
    },

    maybeStopLongPolling() {
      if (this.longPollingFetchInApp) {
        this.longPollingFetchInApp.abort();
        this.longPollingFetchInApp = undefined;
      }
      this.bufferedEvents.length = 0;
      if (this.longPollingFetchInLogin) {
        this.longPollingFetchInLogin.abort();
        this.longPollingFetchInLogin = undefined;
      }
    },

    // A click beside the panel closes the app. The composed path is read
    // because the panel's own content may have changed by now.
    clickOverlay(event) {
      if (event.composedPath().some((node) => node.id === 'velka-main')) {
        return;
      }
      if (this.nohide == null) {
        this.closeApp();
      }
    },
  };
}

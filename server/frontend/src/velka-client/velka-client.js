// The velka-client element: the simulated identification app as a dialog
// that any page can show, talking to the server that served this script.
// Loading the script defines the element, sets window.velka and then fires
// the window event "velka"; pages call window.velka from its listener.
import Alpine from 'alpinejs';
import templateHtml from './velka-client.html';
import stylesheet from './velka-client.css';
import { clientState, observedAttributes } from './client-state.js';

// Alpine is not started for the page: it runs only each element's own
// shadow tree, which the page's Alpine cannot see.
Alpine.data('velkaClient', clientState);

const template = document.createElement('template');
template.innerHTML = templateHtml;

// The origin of the last script whose address ends with velka-client.js.
function scriptOrigin() {
  let origin;
  for (const script of document.querySelectorAll('script')) {
    if (script.src.endsWith('velka-client.js')) {
      origin = new URL(script.src).origin;
    }
  }
  return origin;
}

class VelkaClientElement extends HTMLElement {
  static get observedAttributes() {
    return observedAttributes;
  }

  #scriptOrigin = scriptOrigin();
  #root = null;
  // Attribute changes from before the shadow tree exists.
  #queuedChanges = [];

  constructor() {
    super();
    this.addEventListener('start', (event) => this.#run('start', event.detail));
    this.addEventListener('init', (event) => this.#run('init', event.detail));
  }

  connectedCallback() {
    // Moved within the document: the running tree stays as it is.
    if (this.shadowRoot) {
      return;
    }
    const shadow = this.attachShadow({ mode: 'open' });
    const style = document.createElement('style');
    style.textContent = stylesheet;
    shadow.append(style, template.content.cloneNode(true));
    const root = shadow.getElementById('velka-root');
    Alpine.initTree(root);
    this.#root = root;
    if (this.#scriptOrigin) {
      this.setAttribute('url', this.#scriptOrigin);
    }
    // After the automatic url, so that a url written in the markup wins.
    for (const change of this.#queuedChanges.splice(0)) {
      this.#passAttributeChange(change);
    }
  }

  attributeChangedCallback(key, oldValue, newValue) {
    const change = { key, newValue, oldValue };
    if (this.#root) {
      this.#passAttributeChange(change);
    } else {
      this.#queuedChanges.push(change);
    }
  }

  #passAttributeChange(change) {
    this.#root.dispatchEvent(new CustomEvent('attribute-changed', { detail: change }));
  }

  // Observed attributes of the detail are set on the element, its other keys
  // are options of the shadow tree; then the tree starts or initialises.
  #run(name, detail) {
    for (const [key, value] of Object.entries(detail ?? {})) {
      if (observedAttributes.includes(key)) {
        this.setAttribute(key, value);
      } else {
        this.#root.dispatchEvent(new CustomEvent('option', { detail: { key, value } }));
      }
    }
    this.#root.dispatchEvent(new Event(name));
  }
}

customElements.define('velka-client', VelkaClientElement);

// Each call reaches every velka-client of the document, in document order.
function dispatchToAll(name, detail) {
  for (const element of document.querySelectorAll('velka-client')) {
    element.dispatchEvent(new CustomEvent(name, { detail }));
  }
}

window.velka = {
  start(options) {
    dispatchToAll('start', { show: '', ...options });
  },
  accept(options) {
    dispatchToAll('start', { accept: true, ...options });
  },
  init(options) {
    dispatchToAll('init', options);
  },
};
window.dispatchEvent(new Event('velka'));

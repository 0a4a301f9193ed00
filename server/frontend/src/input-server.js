// The page bundle: htmx for the admin console's polling list, Alpine for the
// pages' own state and actions. Imports run in order, so htmx comes first.
import htmx from 'htmx.org';
import Alpine from 'alpinejs';

window.htmx = htmx;
window.Alpine = Alpine;

Alpine.start();

// The operator page's views drawn from its store. Module scripts run after the
// deferred page scripts before them, so the store (STORE, made by app.js) is there.
import { mountJobs } from './jobs.js';
import { mountHistory } from './history.js';
import { mountLogs } from './logs.js';

const $ = (sel) => document.querySelector(sel);
mountJobs(STORE, $('#jobs'), $('#jobsEmpty'));
mountHistory(STORE, { el: $('#histRows'), info: $('#histInfo'), empty: $('#histEmpty') });
mountLogs(STORE, $('#logs'));

import { mount } from 'svelte';
import AppShell from './components/AppShell.svelte';
import { probeIconKit } from './lib/stores.svelte';
import './styles/app.css';

const target = document.getElementById('app');
if (target) {
  mount(AppShell, { target });
  void probeIconKit();
}

import { createRoot } from 'react-dom/client';
import { App } from './App.jsx';
import './app.css';

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(<App layout={root.dataset.layout ?? 'react'} />);
}

import { useCallback, useEffect, useState } from 'react';
import { invoke } from '../bridge/bridge';
import { LoginView } from '../login/LoginView';
import { RecorderView } from '../recorder/RecorderView';
import { getStoredEmployee, logout } from '../services';
import './page.css';

const RECORDER_WINDOW = { width: 180, height: 290 };
const LOGIN_WINDOW = { width: 360, height: 430 };

export function App() {
  const [loggedIn, setLoggedIn] = useState(() => Boolean(getStoredEmployee()));

  useEffect(() => {
    // A window that keeps its old size is still usable, so a failure is ignored.
    invoke('resize_window', loggedIn ? RECORDER_WINDOW : LOGIN_WINDOW).catch(() => undefined);
  }, [loggedIn]);

  const handleLogout = useCallback(() => {
    logout();
    setLoggedIn(false);
  }, []);

  const handleLoggedIn = useCallback(() => setLoggedIn(true), []);

  return loggedIn ? <RecorderView onLogout={handleLogout} /> : <LoginView onLoggedIn={handleLoggedIn} />;
}

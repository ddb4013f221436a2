import { useCallback, useEffect, useState } from 'react';
import { resizeWindow, setUploadAccount } from '../bridge/bridge';
import { LoginView } from '../login/LoginView';
import { RECORDER_WINDOW, RecorderView } from '../recorder/RecorderView';
import { getStoredEmployee, logout } from '../services';
import './page.css';

const LOGIN_WINDOW = { width: 360, height: 430 };

export function App() {
  const [loggedIn, setLoggedIn] = useState(() => Boolean(getStoredEmployee()));

  useEffect(() => resizeWindow(loggedIn ? RECORDER_WINDOW : LOGIN_WINDOW), [loggedIn]);

  // The recordings kept on this machine stay there for this account; nobody's are uploaded
  // until somebody logs in again.
  const handleLogout = useCallback(() => {
    logout();
    setUploadAccount({ apiBase: null, employeeId: null }).catch(() => undefined);
    setLoggedIn(false);
  }, []);

  const handleLoggedIn = useCallback(() => setLoggedIn(true), []);

  return loggedIn ? <RecorderView onLogout={handleLogout} /> : <LoginView onLoggedIn={handleLoggedIn} />;
}

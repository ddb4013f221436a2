import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { startDragging } from '../bridge/bridge';
import {
  fetchCaptcha,
  getLastPhone,
  getServerId,
  login,
  serverOptions,
  setServerId,
  type Captcha,
} from '../services';
import './LoginView.css';

const PRODUCT_NAME = '澄听接诊录音';

export interface LoginViewProps {
  onLoggedIn: () => void;
}

export function LoginView({ onLoggedIn }: LoginViewProps) {
  const [phone, setPhone] = useState(getLastPhone);
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [captcha, setCaptcha] = useState<Captcha | null>(null);
  const [chosenServerId, setChosenServerId] = useState<string>(getServerId);
  const [panelOpen, setPanelOpen] = useState(false);
  const [errorText, setErrorText] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // Refs see the latest value inside handlers that were bound before it changed.
  const busyRef = useRef(false);
  const latestCaptchaRequest = useRef(0);

  const showNewCaptcha = useCallback(async () => {
    const request = ++latestCaptchaRequest.current;
    const next = await fetchCaptcha().catch(() => null);
    // Overlapping loads answer in any order; only the newest request may show its captcha.
    if (request === latestCaptchaRequest.current) {
      setCaptcha(next);
    }
  }, []);

  useEffect(() => {
    void showNewCaptcha();
  }, [showNewCaptcha]);

  // A code typed for the old captcha means nothing for the new one.
  function loadCaptcha() {
    setCode('');
    return showNewCaptcha();
  }

  function chooseServer(id: string) {
    setChosenServerId(id);
    setServerId(id);
    void loadCaptcha();
  }

  async function submitLogin() {
    // Enter in a field must not start a second login while one is under way.
    if (busyRef.current) {
      return;
    }
    const trimmedPhone = phone.trim();
    const trimmedCode = code.trim();
    if (trimmedPhone === '' || password === '' || trimmedCode === '') {
      setErrorText('请填写手机号、密码和验证码');
      return;
    }
    busyRef.current = true;
    setBusy(true);
    setErrorText(null);
    setServerId(chosenServerId);
    try {
      await login(trimmedPhone, password, captcha?.id ?? '', trimmedCode);
      onLoggedIn();
    } catch (failure) {
      setErrorText(failure instanceof Error ? failure.message : '登录失败');
      await loadCaptcha();
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }

  function submitOnEnter(event: KeyboardEvent<HTMLInputElement>) {
    if (event.key === 'Enter') {
      void submitLogin();
    }
  }

  function dragWindow(event: MouseEvent<HTMLDivElement>) {
    if (event.button !== 0) {
      return;
    }
    event.preventDefault();
    startDragging().catch(() => undefined);
  }

  return (
    <div className="login-view">
      <div className="drag-bar" onMouseDown={dragWindow}>
        {PRODUCT_NAME}
      </div>
      <div className="login-body">
        <div className="login-card">
          <h1>{PRODUCT_NAME}</h1>
          <input
            type="text"
            placeholder="手机号"
            value={phone}
            onChange={(event) => setPhone(event.target.value)}
            autoFocus
          />
          <input
            type="password"
            placeholder="密码"
            value={password}
            onChange={(event) => setPassword(event.target.value)}
            onKeyDown={submitOnEnter}
          />
          <div className="captcha-row">
            <input
              type="text"
              placeholder="请输入图中验证码"
              value={code}
              onChange={(event) => setCode(event.target.value)}
              onKeyDown={submitOnEnter}
            />
            {captcha && captcha.image !== '' ? (
              <img
                className="captcha-img"
                src={captcha.image}
                alt="验证码"
                title="看不清？点击换一张"
                onClick={() => void loadCaptcha()}
              />
            ) : (
              <button
                type="button"
                className="captcha-refresh"
                title="点击重新加载验证码"
                onClick={() => void loadCaptcha()}
              >
                点我刷新
              </button>
            )}
          </div>
          {errorText ? <p className="login-error">{errorText}</p> : null}
          <button type="button" disabled={busy} onClick={() => void submitLogin()}>
            {busy ? '登录中…' : '登录'}
          </button>
          <button type="button" className="server-toggle" onClick={() => setPanelOpen((open) => !open)}>
            {panelOpen ? '⚙ 服务器设置（收起）' : '⚙ 服务器设置'}
          </button>
          {panelOpen ? (
            <div className="server-options">
              {serverOptions.map((option) => (
                <label
                  key={option.id}
                  className={option.id === chosenServerId ? 'server-option active' : 'server-option'}
                >
                  <input
                    type="radio"
                    name="server"
                    checked={option.id === chosenServerId}
                    onChange={() => chooseServer(option.id)}
                  />
                  {option.label}
                </label>
              ))}
            </div>
          ) : null}
        </div>
      </div>
    </div>
  );
}
